// zelcat's connection session: connects to a node (or waits for one) through
// the connection library, says what the connect found, and pipes standard
// input and output over the KCP stream.
//
// The stream between two zelcats is framed so that each end can tell the
// other that its input ended: every KCP message is one frame of at most 1375
// bytes, a type byte then the payload: 'D' data, 'E' end of the sender's
// input. A session ends well when both ends have sent 'E' and everything
// this end sent has been acknowledged.
#pragma once

struct zelcat_session_options {
    const char *peer_id = nullptr;  // connect to this node; null: wait for a connect
    const char *self_id = nullptr;  // this end's node id; null: KEST_MAC, else the host's MAC
    int wait_s = 0;                 // waiting for a connect: give up after this many seconds (0: never)
    bool verbose = false;           // the library's debug lines to standard error
};

// Runs one session. What it finds goes to standard error as "zelcat: KEY:
// VALUE" lines (node, connect time, nat type, local candidates, remote
// candidates, path, and at the end the byte counts); received data goes to
// standard output. 0 when the stream ended on both sides, -1 on a failure,
// whose reason has been printed.
int zelcat_run_session(const zelcat_session_options *options);
