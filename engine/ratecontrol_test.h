// Test-only seam of the rate controller: replaces its wall clock so that
// window edges can be tested without sleeping. Not part of the engine's API;
// only tests and benchmarks include this.
#pragma once
#include <stdint.h>

#include "engine/ratecontrol.h"

// Every controller reads now() instead of the wall clock until this is
// called again; null restores the wall clock. Set it while no controller
// is in use by another thread.
void tr_rcSetClockForTest(uint64_t (*now)(void));
