#include "engine/ratecontrol.h"
