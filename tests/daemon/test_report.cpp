// Node reports: the traffic cycle's port walk and counters in-process, the
// watchdog, and a running kestd reporting to kest-monitor and kest-api.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "daemon/state.h"
#include "daemon/report.h"
#include "tests/daemon/node.h"
#include "tests/daemon/stub_server.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using namespace kest_test;

namespace {

// Checks reporting at two levels. The in-process tests call the traffic cycle and the watchdog
// directly and set or read their process-wide counters and times, so each step depends on the
// state the one before left. The others start a node beside a monitor or report server and poll
// that server's log until enough text has arrived. Expected messages come from the helpers here
// and are compared byte for byte. The listeners sit on fixed ports, so each test needs those ports
// free when it starts.
const std::string kAccepted = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kRefused = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::string traffic_message(int sb, int rb)
{
    // Spacing and key order count, because the tests compare the whole request with this text.
    return "GET method {\"cmd\":\"traffic\", \"cp\":\"webrtc\", \"sb\":" + std::to_string(sb) +
           ", \"rb\":" + std::to_string(rb) + "}";
}

std::string machine_report(const std::string &name, int count)
{
    // The mac value matches the KEST_MAC given to the node in the report test; only the name and
    // the p2p_completion value vary.
    return "{\n   \"mac\": \"02:00:00:00:00:01\",\n   \"pf\": \"zel_p2p\",\n   \"cu\": 4,\n   \"mt\": 100000,\n"
           "   \"bf\": 100000,\n   \"mf\": 100000,\n   \"ca\": 100000,\n   \"ps\": [\n      {\n"
           "         \"n\": \"" +
           name + "\",\n         \"v\": 0,\n         \"p\": 0\n      },\n      {\n"
                  "         \"n\": \"p2p_completion\",\n         \"v\": " +
           std::to_string(count) + ",\n         \"p\": 0\n      }\n   ]\n}";
}

int lines_of(const std::string &text)
{
    // Counts newlines, not text, so a line still being written to the log is not counted yet.
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

}  // namespace

TEST(Traffic, PortWalkAndCounters)
{
    int sent, received;
    {
        // The refusing stub holds the first port, so the cycle gets a 404 there and has to go on
        // to the next one.
        stub_server refusing({kRefused}, KEST_MONITOR_PORT_FIRST);
        stub_server monitor({kAccepted}, KEST_MONITOR_PORT_FIRST + 1);
        ASSERT_TRUE(refusing.bound() && monitor.bound());
        // Two calls before one cycle show that the bytes add up: 100 + 1 = 101 and 200 + 2 = 202
        // in the message.
        set_bytes(100, 200);
        set_bytes(1, 2);
        EXPECT_EQ(kest_traffic_cycle(), KEST_MONITOR_PORT_FIRST + 1);
        // An accepted report takes its bytes out of the counters, so the next message holds only
        // what came after it.
        kest_traffic_counters(&sent, &received);
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(received, 0);
        // The next cycle starts at the port that accepted.
        set_bytes(5, 6);
        EXPECT_EQ(kest_traffic_cycle(), KEST_MONITOR_PORT_FIRST + 1);
        EXPECT_EQ(refusing.connections(), 1);
        auto got = monitor.requests();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], traffic_message(101, 202));
        EXPECT_EQ(got[1], traffic_message(5, 6));
        EXPECT_EQ(refusing.requests().at(0), traffic_message(101, 202));
    }
    // No monitor at all: every port is tried once and the counters keep
    // growing; the walk then starts over at the first port.
    set_bytes(7, 8);
    EXPECT_EQ(kest_traffic_cycle(), -1);
    // The failed cycle kept 7 and 8. Adding 0xffffffff to 7 wraps around in 32 bits to 6, while 8
    // + 1 gives 9.
    set_bytes(0xffffffffu, 1);
    kest_traffic_counters(&sent, &received);
    EXPECT_EQ(sent, 6);
    EXPECT_EQ(received, 9);
    stub_server first({kAccepted}, KEST_MONITOR_PORT_FIRST);
    EXPECT_EQ(kest_traffic_cycle(), KEST_MONITOR_PORT_FIRST);
    EXPECT_EQ(first.requests().at(0), traffic_message(6, 9));
}

TEST(Traffic, WatchdogEndsTheNodeAfterFortyQuietMinutes)
{
    // Forked, not re-executed: a re-exec cannot start a target program under
    // qemu-user. This test starts no threads before the fork.
    testing::FLAGS_gtest_death_test_style = "fast";
    g_upload_info = 0;
    prv_upload_info = 0;
    // A time of 1 is far past the limit, yet the node must not end while no report has been
    // counted. It also shows later whether the time was refreshed.
    g_prv_time = 1;
    kest_find_update_count();  // no report yet: nothing happens
    EXPECT_EQ(prv_upload_info, 0);
    // The first count seen is only remembered; the time stays at 1. The next change, from 3 to 4,
    // is what sets the time to now.
    g_upload_info = 3;
    kest_find_update_count();
    EXPECT_EQ(prv_upload_info, 3);
    EXPECT_EQ(g_prv_time, 1u);
    g_upload_info = 4;
    kest_find_update_count();
    EXPECT_EQ(prv_upload_info, 4);
    EXPECT_GE(g_prv_time, kest_now_ms() - 1000);

    // The count stays at 4 from here on, so these calls see a quiet node and only the age of the
    // last report decides.
    g_prv_time = kest_now_ms() - KEST_REPORT_WATCHDOG_MS + 60000;
    kest_find_update_count();  // 39 minutes: still alive
    g_prv_time = kest_now_ms() - KEST_REPORT_WATCHDOG_MS - 1;
    // No torrent open: the idle node ends on purpose. One open: the loop
    // that should report is stuck, a failure to restart after.
    tr_handle_t *before = h;
    static tr_handle_t idle{}, busy{};
    busy.torrentCount = 1;
    h = nullptr;
    // The exit happens in a forked child, so this process goes on and its expired time still holds
    // for the next two cases.
    EXPECT_EXIT(kest_find_update_count(), testing::ExitedWithCode(KEST_EXIT_OK), "");
    h = &idle;
    EXPECT_EXIT(kest_find_update_count(), testing::ExitedWithCode(KEST_EXIT_OK), "");
    h = &busy;
    EXPECT_EXIT(kest_find_update_count(), testing::ExitedWithCode(KEST_EXIT_STALLED), "");
    h = before;
}

TEST(Traffic, NodeReportsToTheMonitorEveryCycle)
{
    temp_dir home, dl, out;
    std::string log = out.path + "/traffic.log";
    // Two refusing stubs put the real monitor third in the walk, so a log line proves the node got
    // past both.
    stub_server p0({kRefused}, KEST_MONITOR_PORT_FIRST);
    stub_server p1({kRefused}, KEST_MONITOR_PORT_FIRST + 1);
    ASSERT_TRUE(p0.bound() && p1.bound());
    child_process monitor({kMonitorPath, "--port-file", out.path + "/rpc_port.json", "--storage-cache", dl.path,
                           "--traffic-port", std::to_string(KEST_MONITOR_PORT_FIRST + 2), "--traffic-log", log},
                          {}, out.path);
    ASSERT_TRUE(wait_tcp(KEST_MONITOR_PORT_FIRST + 2));
    int port = free_udp_port();
    child_process node({kKestdPath, "-d", dl.path},
                       {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(port),
                        "KEST_TRAFFIC_PERIOD_MS=300"},
                       out.path);
    EXPECT_TRUE(eventually([&] { return lines_of(read_all(log)) >= 3; }, 10000)) << read_all(log);
    std::string text = read_all(log);
    // Each line is 10 bytes, so 30 bytes are the first three reports; later cycles may already
    // have added more.
    EXPECT_EQ(text.substr(0, 30), "sb=0 rb=0\nsb=0 rb=0\nsb=0 rb=0\n");
    // Only the first cycle walked past the two refusing ports.
    EXPECT_EQ(p0.connections(), 1);
    EXPECT_EQ(p1.connections(), 1);
    node.signal(SIGINT);
    EXPECT_EQ(node.wait((int)kest_slack_ms(10000)), 0);
}

TEST(MachineReport, PostedForEachTorrentEverySixtiethPass)
{
    temp_dir home, dl, out;
    torrent_spec a = small_torrent(81), b = small_torrent(82);
    std::string ta = write_torrent(dl.path, "a.torrent", a), tb = write_torrent(dl.path, "b.torrent", b);
    std::string log = out.path + "/reports.log";
    child_process api({kApiPath, "--dir", dl.path, "--port", std::to_string(free_tcp_port()), "--report-port",
                       std::to_string(KEST_REPORT_PORT), "--report-log", log},
                      {}, out.path);
    // The report server must be listening before the node starts, or the first reports could be
    // missed and the log would not begin as expected.
    ASSERT_TRUE(wait_tcp(KEST_REPORT_PORT));
    int port = free_udp_port();
    kest_test::signal_server signaling;
    ASSERT_TRUE(signaling.start());
    auto started = kest_now_ms();
    child_process node({kKestdPath, "-e", "-d", dl.path, ta, tb},
                       {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(port),
                        "KEST_MAC=02:00:00:00:00:01", "KEST_REPORT_HOST=127.0.0.1", "KEST_PASS_MS=20",
                        "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())},
                       out.path);
    // One pass writes a's report and then b's, each ended by a newline, in the order the torrents
    // are given on the command line.
    std::string one_pass = machine_report(a.name, 2) + "\n" + machine_report(b.name, 2) + "\n";
    // Waits only for enough bytes; the content is compared afterwards, so a wrong report of full
    // length fails there and not by timeout.
    EXPECT_TRUE(eventually([&] { return read_all(log).size() >= 2 * one_pass.size(); }, 20000)) << read_all(log);
    auto elapsed = kest_now_ms() - started;
    // Two passes of reports: passes 60 and 120, each one per torrent.
    EXPECT_EQ(read_all(log).substr(0, 2 * one_pass.size()), one_pass + one_pass);
    // 120 passes of 20 ms take at least 2400 ms, so reports sent more often than every sixtieth
    // pass would arrive too early and fail here.
    EXPECT_GE(elapsed, 120u * 20u);
    node.signal(SIGINT);
    EXPECT_EQ(node.wait((int)kest_slack_ms(20000)), 0);
    // The node also writes the report to its own error output, which is searched after it has
    // exited.
    EXPECT_NE(node.err().find(machine_report(a.name, 2) + "\n"), std::string::npos);
}
