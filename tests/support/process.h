// Test support: runs a program as a child process with its own environment
// additions, output captured to files, and a bounded wait.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/slack.h"

namespace kest_test {

inline std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class child_process {
public:
    // Starts argv[0] with argv; env entries ("K=V") are added to ours.
    // With emulate false, argv[0] is a host program and runs directly.
    child_process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &outdir, bool emulate = true)
        : out_(outdir + "/stdout." + std::to_string(counter())), err_(outdir + "/stderr." + std::to_string(counter()))
    {
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test program that ends without its destructors (a failing
            // guard's _exit, a crash) must not leave a server running that
            // holds ports and the descriptors it inherited.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            for (const auto &kv : env)
                putenv(strdup(kv.c_str()));
            std::vector<char *> args;
            // A target program under emulation is started through the emulator.
            const char *emu = emulate ? kest_test_emulator() : nullptr;
            if (emu)
                args.push_back(const_cast<char *>(emu));
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~child_process()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    void signal(int sig) { kill(pid_, sig); }

    // Exit status, or -1 when it has not ended within timeout_ms (then it is
    // killed), or 128 + signal when a signal ended it.
    int wait(int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                done_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                done_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }
    pid_t pid() const { return pid_; }

private:
    static int counter()
    {
        static int n = 0;
        return n++;
    }
    std::string out_, err_;
    pid_t pid_ = -1;
    bool done_ = false;
};

// A port on loopback that nothing of that socket type uses right now.
inline int free_port(int type)
{
    int s = socket(AF_INET, type, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

inline int free_udp_port()
{
    return free_port(SOCK_DGRAM);
}

}  // namespace kest_test
