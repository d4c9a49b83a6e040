// Test-only access to the torrent lifecycle.
#pragma once

struct tr_torrent_t;

// Called by the one caller that completes a stop, right before it joins the
// torrent thread; null (the default) calls nothing. Tests use it to count
// completions, to look at the locks held at that moment and to widen race
// windows.
void tr_torrentSetJoinHookForTest(void (*hook)(tr_torrent_t *tor));
