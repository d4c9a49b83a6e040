// Test-only seam of the peer log: every line tr_peerLog writes is also
// handed to a sink, whatever TR_DEBUG says. Not part of the engine's API;
// only tests include this.
#pragma once

// sink receives the whole line ("%08x:%04x " and the text); null removes it.
// Set it while no peer code runs on another thread.
void tr_peerSetLogForTest(void (*sink)(const char *line));
