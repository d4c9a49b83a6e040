// Test-only access to the completion tracker: a full check of its counters.
// Not part of the engine's API; only tests and benchmarks include this.
#pragma once
#include <stddef.h>

#include "engine/completion.h"

// Recounts completeBlocks and every missingBlocks[p] from the bitfield and
// the downloader counts. Returns 0 when they agree; otherwise 1, with a
// description of the first mismatch in err (when err is not null).
int tr_cpCheckInvariants(const tr_completion_t *cp, char *err, size_t errlen);
