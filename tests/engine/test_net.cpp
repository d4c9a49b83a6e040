/*
 * Checks the engine's TCP calls on real loopback sockets, and ks_netSend against a scripted
 * transport. A shared fixture records the descriptors passed to it, closes them when a test ends
 * and compares the process's open descriptor count with the one taken at the start. The socket
 * tests first bring a connection into a known state, using poll to wait for the kernel, and then
 * make one call and compare its byte count or flag and what it printed. The ks_netSend tests open
 * no sockets, so they run without the fixture.
 */
#include "engine/bridge.h"
#include "engine/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/fds.h"
#include "zelconnect/ks_zelconnect.h"
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

in_addr loopback()
{
    in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Asks the kernel which port a socket got, as the listeners here bind to port 0. The result can go
// straight into tr_netOpen, but needs ntohs before it is passed to tr_netBind.
in_port_t local_port(int s)  // network order
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
    return sa.sin_port;
}

bool is_nonblocking(int s)
{
    return (fcntl(s, F_GETFL) & O_NONBLOCK) != 0;
}

// Waits up to two seconds; a timeout or a poll error gives false. Poll also reports errors and
// hang-ups that were not asked for, so true means that something happened, not that the connection
// is healthy.
bool wait_for(int s, short events)
{
    pollfd p{s, events, 0};
    return poll(&p, 1, 2000) == 1;
}

// A free loopback port: bound once and released again.
in_port_t unused_port()
{
    // The port field stays 0, so the kernel picks one. The socket never listens and is closed
    // before returning, which is why a later connect to that port is refused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = loopback();
    bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    in_port_t port = local_port(s);
    close(s);
    return port;
}

// The engine ignores SIGPIPE process-wide; these tests do the same. Every test
// closes all it opened.
class Net : public ::testing::Test {
protected:
    // Without this, sending on a connection the peer has reset would kill the test process instead
    // of returning a result to check.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void SetUp() override { fdsBefore = kest_test::count_open_fds(); }
    void TearDown() override
    {
        // Closing must come before the count below, or the test's own sockets would show up as
        // leaks.
        for (int s : sockets)
            tr_netClose(s);
        EXPECT_EQ(kest_test::count_open_fds(), fdsBefore);
    }

    // Registers a descriptor for closing in TearDown and hands it back. A negative result passes
    // through unrecorded, so calls can be wrapped directly and checked afterwards.
    int keep(int s)
    {
        if (s >= 0)
            sockets.push_back(s);
        return s;
    }

    // A connected pair over loopback: the engine's side from tr_netOpen and
    // the far side from tr_netAccept.
    void connect_pair(int *near, int *far)
    {
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop as well.
        int listener = keep(tr_netBind(0));
        ASSERT_GE(listener, 0);
        *near = keep(tr_netOpen(loopback(), local_port(listener)));
        ASSERT_GE(*near, 0);
        // The listener does not block, so accepting before the connection is queued would return
        // -1.
        ASSERT_TRUE(wait_for(listener, POLLIN));
        *far = keep(tr_netAccept(listener, nullptr, nullptr));
        ASSERT_GE(*far, 0);
        // The connect was only started by tr_netOpen; the socket turning writable shows that it
        // has finished.
        ASSERT_TRUE(wait_for(*near, POLLOUT));
    }

    int fdsBefore = 0;
    std::vector<int> sockets;
};

struct ResolveCase {
    const char *host;
    int result;
    const char *address;  // dotted form of the expected address
};

class NetResolve : public Net, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(NetResolve, DottedAddressOrName)
{
    const ResolveCase &c = GetParam();
    in_addr addr{};
    // Captures only the resolver's own output: success must print nothing, failure exactly one
    // message naming the host.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tr_netResolve(c.host, &addr), c.result);
    std::string printed = testing::internal::GetCapturedStdout();
    if (c.result == 0) {
        EXPECT_STREQ(inet_ntoa(addr), c.address);
        EXPECT_EQ(printed, "");
    } else {
        EXPECT_EQ(printed, std::string("Could not resolve (") + c.host + ")!\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, NetResolve,
    ::testing::Values(ResolveCase{"127.0.0.1", 0, "127.0.0.1"}, ResolveCase{"10.20.30.40", 0, "10.20.30.40"},
                      ResolveCase{"localhost", 0, "127.0.0.1"},
                      // Equal to inet_addr's error value: found by the lookup instead.
                      ResolveCase{"255.255.255.255", 0, "255.255.255.255"},
                      ResolveCase{"no-such-host.invalid", -1, nullptr}));

TEST_F(Net, BindOpenAndAcceptGiveNonBlockingSocketsAndThePeerAddress)
{
    int listener = keep(tr_netBind(0));
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(is_nonblocking(listener));
    in_addr addr{};
    in_port_t port = 0;
    // With an empty queue a non-blocking listener returns at once; a blocking one would hang the
    // test here.
    EXPECT_EQ(tr_netAccept(listener, &addr, &port), -1);  // nothing pending

    int near = keep(tr_netOpen(loopback(), local_port(listener)));
    ASSERT_GE(near, 0);
    EXPECT_TRUE(is_nonblocking(near));
    ASSERT_TRUE(wait_for(listener, POLLIN));
    int far = keep(tr_netAccept(listener, &addr, &port));
    ASSERT_GE(far, 0);
    EXPECT_TRUE(is_nonblocking(far));
    EXPECT_EQ(addr.s_addr, htonl(INADDR_LOOPBACK));
    // Both ports are in network order, so they compare without conversion.
    EXPECT_EQ(port, local_port(near));
}

TEST_F(Net, SendAndReceiveMoveTheBytes)
{
    int near, far;
    ASSERT_NO_FATAL_FAILURE(connect_pair(&near, &far));
    const uint8_t hello[] = "hello";
    EXPECT_EQ(tr_netSend(near, hello, 5), 5u);
    ASSERT_TRUE(wait_for(far, POLLIN));
    uint8_t buf[16] = {};
    // The two bytes left over stay queued in the stream for the next call. The zeroed buffer then
    // supplies the terminator for the string comparison.
    EXPECT_EQ(tr_netRecv(far, buf, 3), 3u);  // at most the capacity
    EXPECT_EQ(tr_netRecv(far, buf + 3, sizeof buf - 3), 2u);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "hello");
}

// The try-later and finished results on real loopback sockets.
enum class State {
    Connected,       // open connection, nothing sent
    PeerClosed,      // the far side closed in order
    PeerReset,       // the far side aborted (RST)
    Connecting,      // the connect is still under way (the listener's queue is full)
    Refused,         // nobody listens on the port
    SendBufferFull,  // the far side reads nothing
};

enum class Op { Send, SendEmpty, Recv };

// The expected value is the whole return value, either a byte count or a TR_NET flag, and is
// compared for equality.
struct TransferCase {
    const char *name;
    State state;
    Op op;
    uint32_t expected;
    int printedErrno;  // the error a receive reports on standard output, 0 for none
};

class NetTransfer : public Net, public ::testing::WithParamInterface<TransferCase> {
protected:
    // Leaves the engine-side socket in the state asked for.
    int prepare(State state)
    {
        int near = -1, far = -1;
        switch (state) {
        case State::Connected:
            connect_pair(&near, &far);
            break;
        case State::PeerClosed:
            connect_pair(&near, &far);
            // Ends only the sending direction, so the far descriptor stays open for TearDown to
            // close. The near side sees end of stream, which poll reports as readable.
            shutdown(far, SHUT_WR);
            EXPECT_TRUE(wait_for(near, POLLIN));
            break;
        case State::PeerReset: {
            connect_pair(&near, &far);
            // Lingering switched on with a time of zero makes close send a reset instead of an
            // orderly end.
            linger hard{1, 0};
            setsockopt(far, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            // The descriptor is closed by hand here, so it must leave the list first; otherwise
            // TearDown would close the same number a second time.
            sockets.erase(std::find(sockets.begin(), sockets.end(), far));
            close(far);
            // The reset must have arrived before the call under test. Polling does not consume the
            // pending error, so that call still gets it.
            EXPECT_TRUE(wait_for(near, POLLIN));
            break;
        }
        case State::Connecting: {
            // A backlog of 0 admits one connection; the next SYN is dropped
            // and its connect stays under way.
            int listener = keep(socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr = loopback();
            bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            listen(listener, 0);
            // This connection is never accepted, so it keeps occupying the queue.
            int first = keep(tr_netOpen(loopback(), local_port(listener)));
            EXPECT_TRUE(wait_for(first, POLLOUT));
            near = keep(tr_netOpen(loopback(), local_port(listener)));
            // Confirms the state: a connect that had completed or failed would make the socket
            // writable.
            EXPECT_FALSE(wait_for_brief(near));
            break;
        }
        case State::Refused:
            near = keep(tr_netOpen(loopback(), unused_port()));
            EXPECT_TRUE(wait_for(near, POLLOUT));  // the refusal has arrived
            break;
        case State::SendBufferFull: {
            connect_pair(&near, &far);
            std::vector<uint8_t> chunk(65536, 'x');
            // At most 4096 chunks of 64 KiB, 256 MiB in all, are offered; the loop normally ends
            // much earlier, once the send reports try-later.
            for (int i = 0; i < 4096; i++)
                if (tr_netSend(near, chunk.data(), (int)chunk.size()) & TR_NET_AGAIN)
                    break;
            break;
        }
        }
        return near;
    }

    // A timeout is the expected outcome here, so 50 ms replaces the two seconds of wait_for.
    static bool wait_for_brief(int s)
    {
        pollfd p{s, POLLOUT, 0};
        return poll(&p, 1, 50) == 1;
    }
};

TEST_P(NetTransfer, ResultFlags)
{
    const TransferCase &c = GetParam();
    int s = -1;
    ASSERT_NO_FATAL_FAILURE(s = prepare(c.state));
    ASSERT_GE(s, 0);
    uint8_t buf[64] = "payload";
    // Starts after prepare, so output from the setup cannot mix with that of the call under test.
    testing::internal::CaptureStdout();
    uint32_t result = 0;
    switch (c.op) {
    case Op::Send:
        result = tr_netSend(s, buf, 7);
        break;
    case Op::SendEmpty:
        result = tr_netSend(s, buf, 0);
        break;
    case Op::Recv:
        result = tr_netRecv(s, buf, sizeof buf);
        break;
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.expected);
    // Stays empty when no errno is listed, so those cases also prove that nothing was printed. The
    // failing sends are among them: only receives report an error.
    std::string expectedText;
    if (c.printedErrno)
        expectedText = "close read11111 errno = " + std::to_string(c.printedErrno) + "!\n";
    EXPECT_EQ(printed, expectedText);
}

INSTANTIATE_TEST_SUITE_P(
    Results, NetTransfer,
    ::testing::Values(
        TransferCase{"NothingToReceive", State::Connected, Op::Recv, TR_NET_AGAIN, 0},
        TransferCase{"EmptySend", State::Connected, Op::SendEmpty, 0, 0},
        TransferCase{"ReceiveAfterPeerClosed", State::PeerClosed, Op::Recv, TR_NET_CLOSED, 0},
        TransferCase{"ReceiveAfterPeerReset", State::PeerReset, Op::Recv, TR_NET_CLOSED, ECONNRESET},
        TransferCase{"SendAfterPeerReset", State::PeerReset, Op::Send, TR_NET_CLOSED, 0},
        TransferCase{"SendWhileConnecting", State::Connecting, Op::Send, TR_NET_AGAIN, 0},
        TransferCase{"ReceiveWhileConnecting", State::Connecting, Op::Recv, TR_NET_AGAIN, 0},
        TransferCase{"SendAfterRefusal", State::Refused, Op::Send, TR_NET_CLOSED, 0},
        TransferCase{"ReceiveAfterRefusal", State::Refused, Op::Recv, TR_NET_CLOSED, ECONNREFUSED},
        TransferCase{"SendWithFullBuffer", State::SendBufferFull, Op::Send, TR_NET_AGAIN, 0}),
    [](const ::testing::TestParamInfo<TransferCase> &info) { return std::string(info.param.name); });

TEST_F(Net, ConnectThatFailsAtOnceIsReported)
{
    in_addr broadcast;
    // TCP cannot connect to the broadcast address, so the connect fails immediately instead of
    // staying under way. TearDown's count then also shows that the failed open left no descriptor
    // behind.
    broadcast.s_addr = htonl(INADDR_BROADCAST);
    testing::internal::CaptureStdout();
    int s = keep(tr_netOpen(broadcast, htons(9)));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, -1);
    // Searching backwards from position 0 tests for a prefix, leaving the rest of the message
    // open.
    EXPECT_EQ(printed.rfind("Could not connect socket (", 0), 0u) << printed;
}

// With a failure status: a node that could not start must not look like
// one that stopped cleanly (nor a test that makes a handle like one that
// passed).
TEST_F(Net, BindingAPortInUseEndsTheProcessWithAFailure)
{
    int holder = keep(tr_netBind(0));
    ASSERT_GE(holder, 0);
    // tr_netBind takes the port in host order. The holder stays open, so the second bind must
    // collide with it.
    int port = ntohs(local_port(holder));
    std::string message = "^Could not bind port " + std::to_string(port) + "$";
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the message goes to standard output
            tr_netBind(port);
        },
        ::testing::ExitedWithCode(1), message);
}

// A library connection whose transport answers as told and keeps what it got.
struct ScriptedConn {
    // Must stay the first member: send receives a pointer to it and casts that back to the whole
    // ScriptedConn.
    zel_connect_t conn{};
    std::string got;
    int calls = 0;
    int64_t answer = -2;  // -2: take everything
    static int64_t send(zel_connect_t *c, const char *data, int length, void *)
    {
        ScriptedConn *self = reinterpret_cast<ScriptedConn *>(c);
        self->calls++;
        // Keeps everything that was offered, even when the scripted answer claims that less was
        // taken.
        self->got.assign(data, (size_t)length);
        return self->answer == -2 ? length : self->answer;
    }
    ScriptedConn() { conn.transport_send = &ScriptedConn::send; }
};

TEST(KsNetSend, ScramblesInPlaceAndSendsThroughTheLibrary)
{
    ScriptedConn c;
    // The last byte equals the mask, so XOR turns it into 0x00, while the leading 0x00 becomes the
    // mask itself.
    uint8_t data[] = {0x00, 0xff, 0x13, KS_SCRAMBLE_MASK};
    EXPECT_EQ(4u, ks_netSend(&c.conn, data, 4));
    const uint8_t m = KS_SCRAMBLE_MASK;
    const uint8_t expected[] = {m, (uint8_t)(0xff ^ m), (uint8_t)(0x13 ^ m), 0x00};
    EXPECT_EQ(0, memcmp(data, expected, 4));  // the caller's buffer holds what went out
    EXPECT_EQ(std::string((const char *)expected, 4), c.got);
    // The same mask undoes it.
    ks_scramble(data, 4);
    EXPECT_EQ(0x13, data[2]);
}

TEST(KsNetSend, NothingTakenIsAClosedConnection)
{
    // The result is limited to the length offered: an answer of 9 for 3 bytes gives 3, while 2 of
    // 3 gives 2. An empty send counts as closed without reaching the transport, unlike tr_netSend,
    // which returns 0 for it.
    struct Case {
        const char *what;
        int64_t answer;
        int length;
        uint32_t result;
        int calls;
    } cases[] = {
        {"empty send", -2, 0, TR_NET_CLOSED, 0},
        {"nothing taken", 0, 3, TR_NET_CLOSED, 1},
        {"transport error", -1, 3, TR_NET_CLOSED, 1},
        {"part taken", 2, 3, 2u, 1},
        {"more than offered reported", 9, 3, 3u, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh connection for each case starts the call counter at 0.
        ScriptedConn c;
        c.answer = k.answer;
        uint8_t data[3] = {1, 2, 3};
        EXPECT_EQ(k.result, ks_netSend(&c.conn, data, k.length));
        EXPECT_EQ(k.calls, c.calls);
    }
    // A null connection and one without a send callback both report closed instead of being
    // dereferenced or called.
    uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(TR_NET_CLOSED, ks_netSend(nullptr, data, 3));
    zel_connect_t bare{};  // no transport yet
    EXPECT_EQ(TR_NET_CLOSED, ks_netSend(&bare, data, 3));
}

}  // namespace
