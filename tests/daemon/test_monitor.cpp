// Monitor discovery: the port file reader in-process, and the start of a
// kestd without -d against kest-monitor or a scripted monitor.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "daemon/monitor.h"
#include "tests/daemon/node.h"
#include "tests/daemon/stub_server.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using namespace kest_test;

// A usable port is a JSON integer from 1 to 65535; everything else, a missing file included, gives
// -1. The range has to be checked on the wide value: cut to 32 bits, 4294975088 would turn into
// 7792 and pass. The padded row is 64 bytes long, so a 63-byte read loses just its last character
// and the text no longer parses.
TEST(PortFile, OnlyAnIntegerRpcPortCounts)
{
    temp_dir dir;
    struct Case {
        const char *content;  // null: no file
        int port;
    } cases[] = {
        {"{\"rpc_port\":7788}", 7788},
        {"{ \"rpc_port\" : 1, \"other\": \"x\" }", 1},
        {nullptr, -1},
        {"", -1},
        {"rpc_port=7788", -1},
        {"{\"rpc_port\":\"7788\"}", -1},
        {"{\"rpc_port\":77.5}", -1},
        {"{\"rpc_port\":0}", -1},
        {"{\"rpc_port\":65536}", -1},
        {"{\"rpc_port\":65535}", 65535},
        {"{\"rpc_port\":4294975088}", -1},  // 2^32 + 7792, not 7792
        {"{\"rpc_port\":-4294959504}", -1}, // -2^32 + 7792
        {"{\"port\":7788}", -1},
        // Only 63 bytes are read: the closing brace is lost.
        {"{\"padding\":\"0123456789012345678901234567890123\",\"rpc_port\":7788}", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        std::string path = dir.path + "/rpc_port.json";
        // The rows share one path, so the file of the row before must go, or the row without a
        // file would read it.
        unlink(path.c_str());
        if (c.content)
            write_file(path, c.content);
        EXPECT_EQ(kest_get_rpc_port_from_monitor(path.c_str()), c.port);
    }
}

// No cache directory is a failed start: status 1, not the 0 of a clean stop.
TEST(MonitorStart, EachFailureEndsTheNodeWithStatusOne)
{
    temp_dir home, out;
    std::string port_file = home.path + "/rpc_port.json";
    // No server is started on this port, so the row using it has a valid port file but finds
    // nobody there.
    int closed = free_tcp_port();
    struct Case {
        // "STUB" is a marker, not file content: the loop replaces it with the port of that row's
        // scripted monitor, which is known only once the stub runs.
        std::string port_file;   // "" for none
        std::string answer;      // the scripted monitor's answer, "" for none
        std::string text;        // expected in the output
    } cases[] = {
        {"", "", "cannot get port, exit...\n"},
        {"{\"rpc_port\":\"7\"}", "", "cannot get port, exit...\n"},
        {"{\"rpc_port\":0}", "", "cannot get port, exit...\n"},
        // Above 32 bits: 2^32 + 7792 must not pass as port 7792.
        {"{\"rpc_port\":4294975088}", "", "cannot get port, exit...\n"},
        {"{\"padding\":\"0123456789012345678901234567890123\",\"rpc_port\":1234}", "",
         "cannot get port, exit...\n"},
        {"{\"rpc_port\":" + std::to_string(closed) + "}", "",
         "not find server 127.0.0.1:" + std::to_string(closed) + " !\nget url_array = http://127.0.0.1:" +
             std::to_string(closed) + "/method?partition\n"},
        {"STUB", stub_server::http(500, "Oops", "{\"storage_cache\":\"/mnt\"}"), "not find server 127.0.0.1:"},
        {"STUB", stub_server::http(200, "OK", "not json"),
         "[test]Couldn't parse response: error on line 1: '[' or '{' expected near 'not'\n"},
        {"STUB", stub_server::http(200, "OK", "{\"cache\":\"/mnt\"}"), "not find storage_cache\n"},
        {"STUB", stub_server::http(200, "OK", "{\"storage_cache\":5}"), "not find storage_cache info\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port_file + " / " + c.answer);
        // A stub is made for every row, but only the "STUB" rows tell the node its port. The
        // status 500 row carries a usable storage_cache, so it shows that the status is judged
        // before the body.
        stub_server monitor({c.answer});
        unlink(port_file.c_str());
        if (c.port_file == "STUB")
            write_file(port_file, "{\"rpc_port\":" + std::to_string(monitor.port()) + "}");
        else if (!c.port_file.empty())
            write_file(port_file, c.port_file);
        // Without -d the node has to ask the monitor for its cache folder, and the environment
        // variable points it to this test's port file.
        child_process p({kKestdPath, "-e"},
                        {"HOME=" + home.path, "KEST_MONITOR_PORT_FILE=" + port_file,
                         "KEST_COMMAND_PORT=" + std::to_string(free_udp_port())},
                        out.path);
        EXPECT_EQ(p.wait((int)kest_slack_ms(15000)), 1);
        // Both streams are searched together, so the check does not depend on which one carries
        // the message.
        EXPECT_NE((p.out() + p.err()).find(c.text), std::string::npos) << p.out() << p.err();
        // The start message must be absent: the node has to give up before it reports itself as
        // started.
        EXPECT_EQ(p.out().find("srever start success"), std::string::npos);
    }
}

TEST(MonitorStart, CacheFolderComesFromTheMonitor)
{
    temp_dir home, out, storage;
    // A trailing "/" in the monitor's answer is kept.
    std::string cache = storage.path + "/";
    // The folder "cache" below the storage path must exist beforehand. As the slash is kept, the
    // path has two in a row, "//cache", and the output checked at the end shows it in that form.
    mkdir((cache + "/cache").c_str(), 0755);
    torrent_spec spec = small_torrent(71);
    std::string hash = hash_hex(spec);
    // The file is named after the info hash, which is all that the "down" request below supplies.
    write_torrent(cache + "/cache", hash + ".torrent", spec);
    std::string port_file = home.path + "/rpc_port.json";
    child_process monitor({kMonitorPath, "--port-file", port_file, "--storage-cache", cache}, {}, out.path);
    // The node reads the port file when it starts, so the monitor must have written it by then.
    // The content is awaited and not just the file, which could exist while still empty.
    ASSERT_TRUE(eventually([&] { return read_all(port_file).find("rpc_port") != std::string::npos; }, 5000));

    int port = free_udp_port();
    kest_test::signal_server signaling;
    // The signaling server has to run before the node is launched, because its port goes into the
    // node's environment.
    ASSERT_TRUE(signaling.start());
    child_process node({kKestdPath, "-e"},
                       {"HOME=" + home.path, "KEST_MONITOR_PORT_FILE=" + port_file,
                        "KEST_COMMAND_PORT=" + std::to_string(port), "KEST_API_HOST=127.0.0.1:1",
                        "KEST_MAC=02:00:00:00:00:71", "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())},
                       out.path);
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready()) << node.out();
    // A "down" by hash without "d" finds the file in that folder.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"h\":\"" + hash + "\"}"), info_reply(true, "Success"));
    node.signal(SIGINT);
    // A node stopped by SIGINT ends with 0, in contrast to the 1 of a failed start.
    EXPECT_EQ(node.wait((int)kest_slack_ms(20000)), 0);
    // The colour codes are part of the expected text, so changing the way this line is printed
    // breaks the test.
    EXPECT_NE(node.out().find("\033[0;32;31mcache dir " + cache + "/cache \n\033[0m"), std::string::npos)
        << node.out();
}
