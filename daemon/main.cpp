/*
 * Hands the command line to main_do, whose result becomes the exit status.
 */
#include "daemon/daemon.h"

int main(int argc, char **argv)
{
    return main_do(argc, argv);
}
