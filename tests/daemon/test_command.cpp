// The command channel of a running kestd, over a real UDP socket: every
// request case and its exact reply.
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "common/settings.h"
#include "daemon/command.h"
#include "daemon/fetch.h"
#include "daemon/reply.h"
#include "tests/daemon/node.h"
#include "tests/daemon/stub_server.h"
#include "tests/support/process.h"
#include "tests/support/signal_server.h"

using namespace kest_test;

namespace {

// The three one-task status layouts differ only in their indentation:
// before "task_arry" and "{", before each field, before "}]", before the
// last "}".
struct status_indent {
    // Counts of spaces. The first serves two lines: with kAskLayout both "task_arry" and the "{"
    // below it get 24, the fields 28, "}]" 24 and the last "}" 20.
    int outer, field, close, end;
};
const status_indent kAskLayout = {24, 28, 24, 20};       // "ask" by hash or file
const status_indent kDownHashLayout = {36, 40, 36, 32};  // "down" of a running hash
const status_indent kDownFileLayout = {16, 20, 20, 16};  // "down" of a file whose hash runs

// Builds the expected reply byte by byte, so a changed space in the daemon's output fails a test.
// Rates and progress are fixed at zero, which holds here because no test gives a task peers or
// data. key is "h" or "f". value and name go in unescaped, so pass texts that need no JSON
// escaping.
std::string status_reply(status_indent in, const char *key, const std::string &value, const std::string &name)
{
    auto pad = [](int n) { return std::string((size_t)n, ' '); };
    const std::string f = pad(in.field);
    return "{\n" + pad(in.outer) + "\"task_arry\":[\n" + pad(in.outer) + "{\n" + f + "\"r\":\"yes\",\n" + f + "\"" + key +
           "\":\"" + value + "\",\n" + f + "\"n\":\"" + name + "\",\n" + f + "\"ul\":\"0.00 KB/s\",\n" + f +
           "\"dl\":\"0.00 KB/s\",\n" + f + "\"s\":\"0.00 %\"\n" + pad(in.close) + "}]\n" + pad(in.end) + "}\n";
}

// The value is what the request held, not what the task stores: asking with an upper-case hash
// gives the upper-case hash back.
std::string layout_ask(const char *key, const std::string &value, const std::string &name)
{
    return status_reply(kAskLayout, key, value, name);
}

std::string layout_down_hash(const std::string &hash, const std::string &name)
{
    return status_reply(kDownHashLayout, "h", hash, name);
}

std::string layout_down_file(const std::string &path, const std::string &name)
{
    return status_reply(kDownFileLayout, "f", path, name);
}

// One entry of the list that "ask" without a hash or file returns. It has no comma or line end
// after it, so the caller joins entries with ",\n". Tasks started by hash are listed under "f"
// too, with the path of their .torrent file.
std::string all_tasks_entry(const std::string &path, const std::string &name)
{
    return "            {\n                  \"f\": \"" + path + "\",\n                  \"n\": \"" + name +
           "\",\n                  \"ul\": \"0.00 KB/s\",\n                  \"dl\": \"0.00 KB/s\",\n"
           "                  \"s\": \"0.00 %\"\n            }";
}

// The parse error text that the JSON decoder gives for text.
std::string decoder_error(const std::string &text)
{
    // The expected text comes from the linked Jansson itself, so it follows the wording of the
    // installed library. This is meaningful only for text that fails to parse; json_loads then
    // returns null, which json_decref accepts.
    json_error_t err;
    json_t *v = json_loads(text.c_str(), 0, &err);
    json_decref(v);
    return "Couldn't parse response: error on line " + std::to_string(err.line) + ": " + err.text;
}

class CommandTest : public ::testing::Test {
protected:
    // Returns as soon as the process is launched; requests must wait until controller::wait_ready
    // succeeds. The signaling server has to run first because its port goes into the node's
    // environment.
    std::unique_ptr<child_process> start_node(const std::string &api_host, std::vector<std::string> extra_env = {})
    {
        // The first admitted task connects the node to the signaling server.
        if (!signaling.running()) {
            EXPECT_TRUE(signaling.start());
        }
        std::vector<std::string> env = {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(port),
                                        "KEST_MAC=02:00:00:00:00:01", "KEST_API_HOST=" + api_host,
                                        "KEST_REPORT_HOST=127.0.0.1",
                                        "KEST_SIGNAL_PORT=" + std::to_string(signaling.port())};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // dl is the folder used for a request without "d", which is why tests look there for files
        // named after a hash.
        auto p = std::make_unique<child_process>(std::vector<std::string>{kKestdPath, "-e", "-d", dl.path}, env,
                                                 out.path);
        return p;
    }
    // Follows symbolic links and is true for folders as well as files. Any failure of stat counts
    // as absent.
    bool exists(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    // home becomes the node's HOME and dl its download folder. other holds files that requests
    // name by path, and api_dir those meant to be reachable only through the API service.
    temp_dir home, dl, other, api_dir, out;
    kest_test::signal_server signaling;
    int port = free_udp_port();
};

}  // namespace

// Sends requests that must not create a task, then checks what they left behind. One node serves
// the whole table, so a case that wrongly admitted a torrent would also change the later
// "Undiscovered task" replies.
TEST_F(CommandTest, MalformedAndRefusedRequests)
{
    std::string good = write_torrent(other.path, "good.torrent", small_torrent(41));
    write_file(other.path + "/junk.torrent", "this is no torrent");
    // The port goes into one of the API answers as a URL where nothing listens, so that fetch
    // fails at the connection.
    int closed = free_tcp_port();
    // The API stand-in answers the by-hash fetches below in this order.
    stub_server files({stub_server::http(200, "OK", "d3:fooi1ee")});
    std::string junk_url = "http://127.0.0.1:" + std::to_string(files.port()) + "/junk.torrent";
    // The first six answers go to the by-hash cases in the table and the seventh to the request
    // made after it. A case added or moved there that reaches the API service shifts the answers
    // of those behind it.
    stub_server api({stub_server::http(404, "Not Found", "{}"), stub_server::http(200, "OK", "{\"x\":1}"),
                     stub_server::http(200, "OK", "not json"),
                     stub_server::http(200, "OK", "{\"torrent\":\"http://127.0.0.1:" + std::to_string(closed) + "/t\"}"),
                     stub_server::http(200, "OK", "{\"torrent\":\"" + good + "\"}"),
                     stub_server::http(200, "OK", "{\"torrent\":\"\"}"),
                     stub_server::http(200, "OK", "{\"torrent\":\"" + junk_url + "\"}")});
    auto node = start_node("127.0.0.1:" + std::to_string(api.port()));
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready()) << node->out();

    // A valid hash in form that belongs to no torrent here. Cutting a digit gives 39, adding one
    // gives 41, and both must be refused just like 40 characters that are not hex.
    const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
    // Request and exact reply, sent in table order. The cases fix that command words match in
    // either case, that a wrongly typed "f" or "h" is refused rather than ignored, and that a
    // request quoted in a reply is escaped again, so the reply itself stays valid JSON.
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"not json", info_reply(false, decoder_error("not json"))},
        {"{\"q\":\"down\"", info_reply(false, decoder_error("{\"q\":\"down\""))},
        {"{\"q\":\"DOWN\"}", info_reply(false, "No found torrent file")},
        {"{\"q\":\"Ask\"}", info_reply(true, "Undiscovered task nothing")},
        {"{\"q\":\"stop\"}", info_reply(false, "Unrecognized commands")},
        {"{}", info_reply(false, "Unrecognized commands")},
        {"{\"q\":7}", info_reply(false, "Unrecognized commands")},
        {"[1,2]", info_reply(false, "Unrecognized commands")},
        {"{\"q\":\"down\",\"f\":1,\"h\":2}", info_reply(false, "Unrecognized commands")},
        {"{\"q\":\"down\",\"h\":\"" + hex40.substr(1) + "\"}", info_reply(false, "sha1 len error")},
        {"{\"q\":\"down\",\"h\":\"" + hex40 + "a\"}", info_reply(false, "sha1 len error")},
        {"{\"q\":\"down\",\"h\":\"" + std::string(40, 'g') + "\"}", info_reply(false, "sha1 len error")},
        {"{\"q\":\"down\",\"h\":\"../../../../../../../../tmp/x/" + std::string(11, 'a') + "\"}",
         info_reply(false, "sha1 len error")},
        {"{\"q\":\"down\",\"h\":\"" + hex40 + "\",\"d\":\"/nonexistent\"}",
         info_reply(false, "No found dir \\\"/nonexistent\\\"")},
        {"{\"q\":\"down\",\"f\":\"" + other.path + "/junk.torrent\"}",
         info_reply(false, "Parse torrent file parsing error or non existence")},
        {"{\"q\":\"down\",\"f\":\"" + other.path + "/missing.torrent\"}",
         info_reply(false, "Parse torrent file parsing error or non existence")},
        // By hash through the API service: 404, no "torrent" key, no JSON,
        // a URL that cannot be fetched, a local path, an empty URL.
        {"{\"q\":\"down\",\"h\":\"" + hex40 + "\"}", info_reply(false, "Unable to obtain torrent file")},
        {"{\"q\":\"down\",\"h\":\"" + hex40 + "\"}", info_reply(false, "Unable to obtain torrent file")},
        {"{\"q\":\"down\",\"h\":\"" + hex40 + "\"}", info_reply(false, "Unable to obtain torrent file")},
        {"{\"q\":\"down\",\"h\":\"" + hex40 + "\"}", info_reply(false, "download torrent file fail")},
        {"{\"q\":\"down\",\"h\":\"" + hex40 + "\"}", info_reply(false, "download torrent file fail")},
        {"{\"q\":\"down\",\"h\":\"" + hex40 + "\"}", info_reply(false, "download torrent file fail")},
        {"{\"q\":\"ask\",\"f\":5}", info_reply(false, "Couldn't parse response {\\\"q\\\":\\\"ask\\\",\\\"f\\\":5}")},
        {"{\"q\":\"ask\",\"h\":[]}", info_reply(false, "Couldn't parse response {\\\"q\\\":\\\"ask\\\",\\\"h\\\":[]}")},
        {"{\"q\":\"ask\",\"f\":\"/nonexistent.torrent\"}", info_reply(false, "Couldn't parse file /nonexistent.torrent")},
        {"{\"q\":\"ask\",\"f\":\"" + good + "\"}", info_reply(true, "Undiscovered task " + good)},
        {"{\"q\":\"ask\",\"h\":\"" + hex40 + "\"}", info_reply(true, "Undiscovered task " + hex40)},
        {"{\"q\":\"ask\",\"h\":\"abc\"}", info_reply(true, "Undiscovered task abc")},
        {"{\"q\":\"stat\"}", "{\"r\":\"yes\",\"tasks\":[]}"},
        {"{\"q\":\"STAT\",\"f\":5}", info_reply(false, "Couldn't parse response {\\\"q\\\":\\\"STAT\\\",\\\"f\\\":5}")},
        {"{\"q\":\"stat\",\"h\":\"a\",\"f\":\"b\"}",
         info_reply(false, "Couldn't parse response {\\\"q\\\":\\\"stat\\\",\\\"h\\\":\\\"a\\\",\\\"f\\\":\\\"b\\\"}")},
        {"{\"q\":\"stat\",\"f\":\"/nonexistent.torrent\"}", info_reply(false, "Couldn't parse file /nonexistent.torrent")},
        {"{\"q\":\"stat\",\"f\":\"" + good + "\"}", info_reply(true, "Undiscovered task " + good)},
        {"{\"q\":\"stat\",\"h\":\"" + hex40 + "\"}", info_reply(true, "Undiscovered task " + hex40)},
        {"{\"q\":\"stat\",\"h\":\"abc\"}", info_reply(true, "Undiscovered task abc")},
        {"{\"q\":\"del\",\"f\":5}", info_reply(false, "Couldn't parse response {\\\"q\\\":\\\"del\\\",\\\"f\\\":5}")},
        {"{\"q\":\"del\",\"f\":\"/nonexistent.torrent\"}", info_reply(false, "Couldn't parse file /nonexistent.torrent")},
        {"{\"q\":\"del\",\"f\":\"" + good + "\"}", info_reply(true, "Undiscovered task " + good)},
        {"{\"q\":\"del\",\"h\":\"" + hex40 + "\"}", info_reply(true, "Undiscovered task " + hex40)},
        {"{\"q\":\"del\",\"h\":\"x\"}", info_reply(true, "Undiscovered task x")},
        {"{\"q\":\"del\",\"h\":5}", info_reply(false, "Couldn't parse response {\\\"q\\\":\\\"del\\\",\\\"h\\\":5}")},
        {"{\"q\":\"del\"}", info_reply(true, "Couldn't parse response {\\\"q\\\":\\\"del\\\"}")},
        // A hand-off message: padded with zero bytes to 1024.
        {std::string("{\"q\":\"ask\"}") + std::string(1013, '\0'), info_reply(true, "Undiscovered task nothing")},
    };
    // Each request waits for its reply before the next goes out, which keeps the API answers in
    // step with the cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ctl.request(c.request), c.reply);
    }
    // Six by-hash cases got as far as the API service. The malformed hashes and the missing folder
    // did not add a connection, so those checks must come before the fetch.
    EXPECT_EQ(api.connections(), 6);
    // Failed fetches leave no file behind, and nothing was admitted.
    EXPECT_FALSE(exists(dl.path + "/" + hex40 + ".torrent"));
    EXPECT_EQ(ctl.request("{\"q\":\"ask\"}"), info_reply(true, "Undiscovered task nothing"));

    // A fetched file that is no torrent is refused by the task and left in
    // the folder.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"h\":\"" + hex40 + "\"}"),
              info_reply(false, "Parse torrent file parsing error or non existence"));
    EXPECT_EQ(read_all(dl.path + "/" + hex40 + ".torrent"), "d3:fooi1ee");
    EXPECT_EQ(api.connections(), 7);

    // "peer" never answers, whatever it holds.
    for (const std::string &peer : {std::string("{\"q\":\"peer\"}"),
                                    "{\"q\":\"peer\",\"h\":\"" + hex40 + "\",\"peer_list\":[{\"ip\":1,\"port\":2}]}",
                                    std::string("{\"q\":\"PEER\",\"h\":\"short\",\"peer_list\":[1,{},\"x\"]}")}) {
        // Sent without waiting for a reply, then the socket is watched for 500 ms. A late answer
        // would otherwise be taken for the reply to the next request.
        ctl.send(peer);
        EXPECT_EQ(ctl.receive(500), "") << peer;
    }

    // A quoted text too long for one reply is cut, and the reply stays JSON.
    std::string long_path = "/" + std::string(3000, 'p') + "\\\"q";
    // The path ends in an escaped quote and is far longer than a reply can hold, so the daemon
    // must cut it and still close the string and the object.
    std::string reply = ctl.request("{\"q\":\"ask\",\"f\":\"" + long_path + "\"}");
    EXPECT_LE(reply.size(), 255u);
    json_t *v = json_loads(reply.c_str(), 0, nullptr);
    ASSERT_NE(v, nullptr) << reply;
    EXPECT_STREQ(json_string_value(json_object_get(v, "r")), "no");
    // rfind with position 0 tests for a prefix: the start of the message must survive the cut,
    // while its end depends on how much room is left.
    EXPECT_EQ(std::string(json_string_value(json_object_get(v, "m"))).rfind("Couldn't parse file /ppp", 0), 0u) << reply;
    json_decref(v);

    // Exit status 0 after SIGINT shows that the node shut down in order instead of being killed by
    // the signal.
    node->signal(SIGINT);
    EXPECT_EQ(node->wait(10000), 0);
}

// Follows tasks through their whole life on one node: admitted by path, from the download folder
// and through the API service, then listed, asked about and deleted. The steps build on each
// other, since the task limit, the order of the list and the node's final exit depend on what ran
// before.
TEST_F(CommandTest, TasksFromAdmissionToDeletion)
{
    // Five torrents, five routes: A is given by path, B lies in the download folder, C comes from
    // the API service, D is refused because three tasks run, and E is found nowhere.
    torrent_spec sa = small_torrent(51), sb = small_torrent(52), sc = small_torrent(53), sd = small_torrent(54),
                 se = small_torrent(55);
    std::string a = write_torrent(other.path, "a.torrent", sa);
    std::string d = write_torrent(other.path, "d.torrent", sd);
    std::string hb = hash_hex(sb), hc = hash_hex(sc), he = hash_hex(se), ha = hash_hex(sa);
    // B is found in the download folder under its hash; C only at the API.
    write_torrent(dl.path, hb + ".torrent", sb);
    std::string c_served = write_torrent(api_dir.path, "c.torrent", sc);
    int api_port = free_tcp_port(), report_port = free_tcp_port();
    child_process api({kApiPath, "--dir", api_dir.path, "--port", std::to_string(api_port), "--report-port",
                       std::to_string(report_port)},
                      {}, out.path);
    // The child needs time to open its port. Without this wait the request for C could fail just
    // because the API service was not up yet.
    ASSERT_TRUE(wait_tcp(api_port));
    auto node = start_node("127.0.0.1:" + std::to_string(api_port));
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready()) << node->out();

    // The first "down" admits the task. The next two name the same torrent by path and by hash and
    // get its status instead of a second task, each in the layout for that kind of request. So the
    // running task is recognised by its hash even though it was started from a file.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + a + "\",\"t\":0,\"e\":0}"), info_reply(true, "Success"));
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + a + "\"}"), layout_down_file(a, sa.name));
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"h\":\"" + ha + "\"}"), layout_down_hash(ha, sa.name));
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"h\":\"" + hb + "\"}"), info_reply(true, "Success"));
    // A failed lookup must not use up a place: C is still admitted afterwards as the third task.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"h\":\"" + he + "\"}"), info_reply(false, "Unable to obtain torrent file"));
    EXPECT_FALSE(exists(dl.path + "/" + he + ".torrent"));
    // Fetched from the API service into the folder the request names.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"h\":\"" + hc + "\",\"d\":\"" + other.path + "\"}"),
              info_reply(true, "Success"));
    EXPECT_EQ(read_all(other.path + "/" + hc + ".torrent"), read_all(c_served));
    // A, B and C hold the three places, so D is refused although its file is valid.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + d + "\"}"),
              info_reply(false, "Exceed the maximum number of tasks"));

    // Tasks started by hash are listed with the .torrent they were loaded from: B's in the default
    // folder, C's in the folder its request named. The list keeps the order of admission.
    std::string bpath = dl.path + "/" + hb + ".torrent", cpath = other.path + "/" + hc + ".torrent";
    EXPECT_EQ(ctl.request("{\"q\":\"ask\"}"),
              "{\n      \"task_arry\": [\n" + all_tasks_entry(a, sa.name) + ",\n" +
                  all_tasks_entry(bpath, sb.name) + ",\n" + all_tasks_entry(cpath, sc.name) + "\n      ]\n}");
    EXPECT_EQ(ctl.request("{\"q\":\"ask\",\"f\":\"" + a + "\"}"), layout_ask("f", a, sa.name));
    // Hashes are compared without regard to case, but the reply repeats the spelling of the
    // request.
    std::string upper_c = hc;
    for (char &ch : upper_c)
        ch = (char)toupper((unsigned char)ch);
    EXPECT_EQ(ctl.request("{\"q\":\"ask\",\"h\":\"" + upper_c + "\"}"), layout_ask("h", upper_c, sc.name));
    EXPECT_EQ(ctl.request("{\"q\":\"ask\",\"h\":\"" + hb + "\"}"), layout_ask("h", hb, sb.name));

    // "del" closes the task about two passes later; until then it answers
    // the same again.
    EXPECT_EQ(ctl.request("{\"q\":\"del\",\"h\":\"" + hb + "\"}"), info_reply(true, "task " + hb + " del"));
    EXPECT_EQ(ctl.request("{\"q\":\"del\",\"h\":\"" + hb + "\"}"), info_reply(true, "task " + hb + " del"));
    // Until it is closed, a task marked for deletion still shows its ordinary status.
    EXPECT_EQ(ctl.request("{\"q\":\"ask\",\"h\":\"" + hb + "\"}"), layout_ask("h", hb, sb.name));
    // Closing happens some time after the reply to "del", so this asks again until the task is
    // gone instead of relying on a fixed delay.
    EXPECT_TRUE(eventually(
        [&] { return ctl.request("{\"q\":\"ask\",\"h\":\"" + hb + "\"}") == info_reply(true, "Undiscovered task " + hb); },
        6000));
    EXPECT_EQ(ctl.request("{\"q\":\"del\",\"f\":\"" + a + "\"}"), info_reply(true, "task " + a + " del"));
    EXPECT_TRUE(eventually(
        [&] { return ctl.request("{\"q\":\"ask\",\"f\":\"" + a + "\"}") == info_reply(true, "Undiscovered task " + a); },
        6000));
    // Closing the last timed-out task ends the node.
    EXPECT_EQ(ctl.request("{\"q\":\"del\",\"h\":\"" + hc + "\"}"), info_reply(true, "task " + hc + " del"));
    // No signal is sent in this test: the node must end by itself once its last task is closed,
    // and with status 0.
    EXPECT_EQ(node->wait((int)kest_slack_ms(10000)), 0);
}

// A second kestd started on a command port already in use must pass its torrents to the node there
// and exit, instead of running beside it. kestctl then shows the result from outside, once as a
// list and once as the live view.
TEST_F(CommandTest, SecondStartHandsItsTorrentsToTheRunningNode)
{
    std::string a = write_torrent(other.path, "a.torrent", small_torrent(61));
    std::string b = write_torrent(other.path, "b.torrent", small_torrent(62));
    // The second start has no -d: its folder comes from the monitor, and the
    // running node must be able to open it.
    mkdir((other.path + "/cache").c_str(), 0755);
    std::string port_file = home.path + "/rpc_port.json";
    child_process monitor({kMonitorPath, "--port-file", port_file, "--storage-cache", other.path}, {}, out.path);
    // The second start reads the monitor's port from this file, so it must exist before that
    // process is launched.
    ASSERT_TRUE(eventually([&] { return exists(port_file); }, 5000));
    // Nothing in this test goes by hash, so the API address does not have to answer.
    auto node = start_node("127.0.0.1:1");
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready());

    // Sharing the command port is what leads this process to the running node. A status of 0
    // within the time limit means that it handed over and ended.
    child_process second({kKestdPath, a, b},
                         {"HOME=" + home.path, "KEST_COMMAND_PORT=" + std::to_string(port),
                          "KEST_MONITOR_PORT_FILE=" + port_file},
                         out.path);
    EXPECT_EQ(second.wait((int)kest_slack_ms(15000)), 0);

    child_process ask({kKestctlPath, "--port", std::to_string(port), "ask"}, {}, out.path);
    EXPECT_EQ(ask.wait((int)kest_slack_ms(10000)), 0);
    // The space after "f": belongs to the list layout; the status of one task is written without
    // it. Finding both paths in that form shows that both torrents became tasks.
    EXPECT_NE(ask.out().find("\"f\": \"" + a + "\""), std::string::npos) << ask.out();
    EXPECT_NE(ask.out().find("\"f\": \"" + b + "\""), std::string::npos) << ask.out();
    // The live view: a frame a second, one line per task, with peer counts
    // (no peer is connected here).
    child_process view({kKestctlPath, "--port", std::to_string(port), "watch", "-n", "2"}, {}, out.path);
    EXPECT_EQ(view.wait((int)kest_slack_ms(15000)), 0);
    size_t lines = 0;
    // Stepping one character past the start of a match keeps find from returning the same place
    // again.
    for (size_t at = 0; (at = view.out().find("peers 0 (0/0)", at)) != std::string::npos; at++)
        lines++;
    // Two frames with two tasks each give 2 x 2 = 4 lines.
    EXPECT_EQ(lines, 4u) << view.out();

    node->signal(SIGINT);
    EXPECT_EQ(node->wait((int)kest_slack_ms(20000)), 0);
}

// Scripts depend on these codes: 0 when the reply says yes, 1 when it says no, 2 when no reply
// comes, and 64 for a wrong command line. "peer" gets no reply by design, so it ends with 0 and
// prints nothing.
TEST_F(CommandTest, KestctlExitStatusFollowsTheReply)
{
    auto node = start_node("127.0.0.1:1");
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready());
    std::string p = std::to_string(port);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--port", p, "ask"}, 0, info_reply(true, "Undiscovered task nothing")},
        {{"--port", p, "--host", "localhost", "down", "-H", "123"}, 1, info_reply(false, "sha1 len error")},
        {{"--port", p, "del", "-f", "/nonexistent.torrent"}, 1,
         info_reply(false, "Couldn't parse file /nonexistent.torrent")},
        {{"--port", p, "peer", "-H", std::string(40, 'a'), "10.0.0.7:9090"}, 0, ""},
        {{"--port", std::to_string(free_udp_port()), "ask"}, 2, ""},
        {{"--port", p, "down"}, 64, ""},
        {{"--port", p, "fly"}, 64, ""},
        {{"--port", p, "watch", "-n", "0"}, 64, ""},
    };
    for (const Case &c : cases) {
        // The last argument is enough to tell most cases apart in a failure message.
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv = {kKestctlPath};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        child_process k(argv, {}, out.path);
        EXPECT_EQ(k.wait((int)kest_slack_ms(10000)), c.status);
        EXPECT_EQ(k.out(), c.out);
    }
    child_process help({kKestctlPath, "--help"}, {}, out.path);
    EXPECT_EQ(help.wait(5000), 0);
    for (const char *example : {"kestctl down -f", "kestctl down -H", "kestctl ask", "kestctl del", "peer -H"})
        EXPECT_NE(help.out().find(example), std::string::npos) << example;
    node->signal(SIGINT);
    EXPECT_EQ(node->wait((int)kest_slack_ms(20000)), 0);
}

// Calls the reply function directly and moves a character that is hard to cut across the size
// limit, one byte at a time. The tails are characters that JSON must escape, one of them as six
// bytes, and UTF-8 characters of two and three bytes.
TEST(InfoReply, CutKeepsTheLayoutAndNeverSplitsACharacter)
{
    // Replies go to a socket of our own.
    struct sockaddr_in me;
    // The socket is both sender and receiver: replies are addressed to its own address, so the
    // recv below reads what was just sent.
    int fd = loopback_udp_socket(&me);
    ASSERT_GE(fd, 0);

    // The bytes left for the message in a 255-byte reply, found by measuring the layout around an
    // empty message.
    const size_t room = 255 - info_reply(false, "").size();
    for (const std::string tail : {"\"", "\\", "\x01", "\xc3\xa9", "\xe2\x82\xac"}) {
        // k is the space left for the tail. At 0 the tail starts right at the limit and cannot
        // fit; at 7 even a six-byte escape fits with one byte over. In between, the limit falls
        // inside the escape or the character.
        for (size_t k = 0; k <= 7; k++) {
            std::string msg = std::string(room - k, 'a') + tail + "zz";
            SCOPED_TRACE(std::to_string(k) + " " + tail);
            ASSERT_EQ(kest_send_info(fd, &me, msg.c_str(), 0), 0);
            char buf[1024];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            std::string reply(buf, (size_t)n);
            EXPECT_LE(reply.size(), 255u);
            // A quote, a line end, eight spaces, a brace and a line end make 12 bytes. They must
            // be there however much of the message was dropped.
            EXPECT_EQ(reply.substr(reply.size() - 12), "\"\n        }\n");
            json_t *v = json_loads(reply.c_str(), 0, nullptr);
            ASSERT_NE(v, nullptr) << reply;
            std::string m = json_string_value(json_object_get(v, "m"));
            // The decoded text must be a plain prefix of the message, so half an escape or half a
            // UTF-8 character would show up here or already in the parse above.
            EXPECT_EQ(msg.compare(0, m.size(), m), 0);
            // Guards against cutting too much: at most six bytes may be lost, the length of the
            // longest escape. With k = 5 and the control character, the six-byte escape does not
            // fit, so the text may end after room - 5 letters.
            EXPECT_GE(m.size() + 6, std::min(msg.size(), room));
            json_decref(v);
        }
    }
    close(fd);
}

// Keeps the command thread busy with requests that look up tasks while SIGINT arrives. The node
// must still exit with 0.
TEST_F(CommandTest, ShutdownWhileRequestsKeepComing)
{
    std::string a = write_torrent(other.path, "a.torrent", small_torrent(91));
    auto node = start_node("127.0.0.1:1");
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready());
    ASSERT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + a + "\"}"), info_reply(true, "Success"));
    // The command thread must be done with the engine handle before
    // shutdown closes it.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // The thread uses a controller of its own, so its replies do not mix with those of the
        // test's.
        controller c(port);
        while (!stop) {
            c.send("{\"q\":\"ask\"}");
            c.send("{\"q\":\"down\",\"f\":\"" + a + "\"}");
            // Takes in a reply for at most a millisecond; the aim is to keep sending, not to check
            // answers.
            c.receive(1);
        }
    });
    // Gives the flood time to get going, so that the signal arrives among requests and not before
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    node->signal(SIGINT);
    // The status is kept and checked after the join. The thread refers to locals of this test, and
    // leaving the scope with it still running would end the whole test program.
    int status = node->wait((int)kest_slack_ms(20000));
    stop = true;
    flood.join();
    EXPECT_EQ(status, 0);
}

// A .torrent found or fetched for a hash must be that torrent; another one
// is refused and removed, so it is neither admitted under a hash that "ask"
// cannot find nor reused by the next "down".
TEST_F(CommandTest, AFileForAHashMustBeThatTorrent)
{
    torrent_spec asked = small_torrent(81), other_spec = small_torrent(82);
    std::string hash = hash_hex(asked);
    std::string other = write_torrent(api_dir.path, "other.torrent", other_spec);
    // Answers any path with the wrong torrent: a valid file whose hash is not the one asked for.
    stub_server files({stub_server::http(200, "OK", read_all(other))});
    stub_server api({stub_server::http(
        200, "OK", "{\"torrent\":\"http://127.0.0.1:" + std::to_string(files.port()) + "/other.torrent\"}")});
    auto node = start_node("127.0.0.1:" + std::to_string(api.port()));
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready()) << node->out();
    const std::string down = "{\"q\":\"down\",\"h\":\"" + hash + "\"}";
    const std::string cached = dl.path + "/" + hash + ".torrent";

    // First the mismatch comes from a fetch, then from a file placed in the download folder. Both
    // get the same reply and the file is removed.
    EXPECT_EQ(ctl.request(down), info_reply(false, "Torrent file does not match hash " + hash));
    EXPECT_FALSE(exists(cached));
    write_torrent(dl.path, hash + ".torrent", other_spec);
    EXPECT_EQ(ctl.request(down), info_reply(false, "Torrent file does not match hash " + hash));
    EXPECT_FALSE(exists(cached));
    // The second request used the file in the folder and did not turn to the API service after
    // refusing it, so the count stays at one.
    EXPECT_EQ(api.connections(), 1);
    EXPECT_EQ(ctl.request("{\"q\":\"ask\"}"), info_reply(true, "Undiscovered task nothing"));

    // With the right torrent under the same name the request succeeds, so an earlier refusal does
    // not stick to the hash.
    write_torrent(dl.path, hash + ".torrent", asked);
    EXPECT_EQ(ctl.request(down), info_reply(true, "Success"));
    EXPECT_EQ(ctl.request("{\"q\":\"ask\",\"h\":\"" + hash + "\"}"), layout_ask("h", hash, asked.name));
    node->signal(SIGINT);
    EXPECT_EQ(node->wait((int)kest_slack_ms(20000)), 0);
}

// Resume files live in $HOME/.zuroruvareve; no download folder and no data
// path may lie there, or a torrent's data would replace them.
TEST_F(CommandTest, FoldersAmongTheResumeFilesAreRefused)
{
    std::string prefs = home.path + "/.zuroruvareve";
    // The folder must exist, because a missing one gets the same reply and the test would then
    // prove nothing about its location.
    ASSERT_EQ(mkdir(prefs.c_str(), 0755), 0);
    torrent_spec named_like_prefs = small_torrent(83);
    // With this name, a download into HOME would put its data exactly where the resume files are.
    named_like_prefs.name = ".zuroruvareve";
    std::string t = write_torrent(other.path, "prefs.torrent", named_like_prefs);
    std::string fine = write_torrent(other.path, "fine.torrent", small_torrent(84));
    auto node = start_node("127.0.0.1:1");
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready()) << node->out();

    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + fine + "\",\"d\":\"" + prefs + "\"}"),
              info_reply(false, "No found dir \\\"" + prefs + "\\\""));
    // The same folder spelled with "/./" in the middle. A plain comparison of the two texts would
    // let it through.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + fine + "\",\"d\":\"" + home.path + "/./.zuroruvareve\"}"),
              info_reply(false, "No found dir \\\"" + home.path + "/./.zuroruvareve\\\""));
    // HOME itself is allowed, but HOME plus the torrent's name is the forbidden folder. The reply
    // names that data path, not the folder in the request.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + t + "\",\"d\":\"" + home.path + "\"}"),
              info_reply(false, "No found dir \\\"" + prefs + "\\\""));
    EXPECT_EQ(ctl.request("{\"q\":\"ask\"}"), info_reply(true, "Undiscovered task nothing"));
    // The counterpart: the same folder with an ordinary torrent name is accepted, so the refusals
    // above are about the resume folder and not about HOME.
    EXPECT_EQ(ctl.request("{\"q\":\"down\",\"f\":\"" + fine + "\",\"d\":\"" + home.path + "\"}"),
              info_reply(true, "Success"));
    node->signal(SIGINT);
    EXPECT_EQ(node->wait((int)kest_slack_ms(20000)), 0);
}

// SIGINT while a .torrent comes in slowly: the fetch ends within a second,
// its reply still goes out, no partial file stays, and the node ends soon.
TEST_F(CommandTest, SigintDuringASlowFetchEndsItSoon)
{
    // 100 bytes every 100 ms would need about 17 minutes for the whole body, so the fetch cannot
    // finish by itself during the test.
    stream_server slow(1 << 20, 100, 100);  // 1 KiB/s
    stub_server api({stub_server::http(200, "OK", "{\"torrent\":\"" + slow.url() + "\"}")});
    auto node = start_node("127.0.0.1:" + std::to_string(api.port()));
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready()) << node->out();
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    // Only sent, because the reply comes when the fetch ends and the signal has to be given before
    // that.
    ctl.send("{\"q\":\"down\",\"h\":\"" + hash + "\"}");
    // Waits for the first body bytes, so that SIGINT falls in the middle of the transfer and not
    // before the connection.
    ASSERT_TRUE(eventually([&] { return slow.body_sent() > 0; }, 5000));
    auto stopped = std::chrono::steady_clock::now();
    node->signal(SIGINT);
    EXPECT_EQ(ctl.receive((int)kest_slack_ms(8000)), info_reply(false, "download torrent file fail"));
    EXPECT_EQ(node->wait((int)kest_slack_ms(15000)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(kest_slack_ms(8000)));
    EXPECT_FALSE(exists(dl.path + "/" + hash + ".torrent"));
}

namespace {

// The settings loader takes a plain function pointer, which cannot carry data, so the environment
// for a case lives in a global.
std::map<std::string, std::string> g_env;
// Keeps the getenv contract: null for a name that is not set, and an empty string for one set to
// nothing. The pointer belongs to g_env and is good only until that entry changes.
const char *fake_getenv(const char *name)
{
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

struct sockaddr_in ipv4(const char *text)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

}  // namespace

// Who may command a node: loopback always, other hosts only in a network of
// KEST_COMMAND_ALLOW. A bad value is reported and admits nobody more.
TEST(CommandFilter, LoopbackAlwaysOthersOnlyInAllowedNetworks)
{
    struct Case {
        const char *allow;  // null: not set
        const char *from;
        bool admitted;
    } cases[] = {
        {nullptr, "127.0.0.1", true},
        {nullptr, "127.3.2.1", true},
        {nullptr, "192.168.1.20", false},
        {nullptr, "0.0.0.0", false},
        {"", "10.0.0.1", false},
        {"192.0.2.0/24,198.51.100.7/32", "192.0.2.0", true},
        {"192.0.2.0/24,198.51.100.7/32", "192.0.2.255", true},
        {"192.0.2.0/24,198.51.100.7/32", "192.0.3.1", false},
        {"192.0.2.0/24,198.51.100.7/32", "198.51.100.7", true},
        {"192.0.2.0/24,198.51.100.7/32", "198.51.100.8", false},
        {"192.0.2.0/24,198.51.100.7/32", "127.0.0.1", true},
        {" 10.0.0.0/8 , 198.51.100.7 ", "10.200.1.1", true},
        {" 10.0.0.0/8 , 198.51.100.7 ", "198.51.100.7", true},
        {" 10.0.0.0/8 , 198.51.100.7 ", "11.0.0.1", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        // Bad texts keep the default: loopback only.
        {"192.0.2.0/33", "192.0.2.1", false},
        {"192.0.2.1/24", "192.0.2.1", false},
        {"192.0.2/24", "192.0.2.1", false},
        {"192.0.2.0/", "192.0.2.1", false},
        {"192.0.2.0/-1", "192.0.2.1", false},
        {"256.0.2.0/24", "192.0.2.1", false},
        {"192.0.2.0/24,", "192.0.2.1", false},
        {"192.0.2.0/24,,10.0.0.0/8", "192.0.2.1", false},
        {"host.example/32", "192.0.2.1", false},
        {"192.0.2.0/24;10.0.0.0/8", "192.0.2.1", false},
        {"1.0.0.0/8,2.0.0.0/8,3.0.0.0/8,4.0.0.0/8,5.0.0.0/8,6.0.0.0/8,7.0.0.0/8,8.0.0.0/8,9.0.0.0/8,"
         "10.0.0.0/8,11.0.0.0/8,12.0.0.0/8,13.0.0.0/8,14.0.0.0/8,15.0.0.0/8,16.0.0.0/8,17.0.0.0/8",
         "1.2.3.4", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.allow ? c.allow : "(unset)") + " from " + c.from);
        // Removes the value of the previous case, so that "not set" really means absent.
        g_env.clear();
        if (c.allow)
            g_env["KEST_COMMAND_ALLOW"] = c.allow;
        kest_settings_t s;
        // Capturing just around the load keeps other output out of the check for the warning.
        testing::internal::CaptureStderr();
        kest_settings_load(&s, fake_getenv);
        const std::string err = testing::internal::GetCapturedStderr();
        const struct sockaddr_in from = ipv4(c.from);
        EXPECT_EQ(kest_command_sender_allowed(&s, &from) != 0, c.admitted);
        const struct sockaddr_in loopback = ipv4("127.0.0.1");
        EXPECT_TRUE(kest_command_sender_allowed(&s, &loopback));
        const bool bad = c.allow && std::string(c.allow).find_first_not_of(' ') != std::string::npos &&
                         s.command_allow_count == 0;
        EXPECT_EQ(err.find("ignoring invalid KEST_COMMAND_ALLOW") != std::string::npos, bad) << err;
    }
}

// "down -H" fetches the .torrent off the command thread: behind three of
// them waiting on an API service that never answers, "ask" is answered at
// once. Two "down"s for one hash share a fetch; a full queue says no at
// once; SIGINT ends the node soon and every waiting "down" gets its reply.
TEST_F(CommandTest, NoCommandWaitsOnTheApiService)
{
    int api_port = 0;
    // The kernel completes connections to a listening socket even when nobody accepts them. The
    // node therefore connects, sends its request and waits, which is slower to fail than a refused
    // connection.
    const int silent_api = listen_on_loopback(0, &api_port);  // accepts nothing, answers nothing
    ASSERT_GE(silent_api, 0);
    auto node = start_node("127.0.0.1:" + std::to_string(api_port));
    controller ctl(port);
    ASSERT_TRUE(ctl.wait_ready()) << node->out();

    // Forty equal digits pass the hash check and give a different hash for each digit.
    auto down = [](char digit) { return "{\"q\":\"down\",\"h\":\"" + std::string(40, digit) + "\"}"; };
    for (char digit : {'1', '2', '3'})
        ctl.send(down(digit));
    auto asked = std::chrono::steady_clock::now();
    // The three "down"s have no reply yet, so the next datagram to arrive must be the answer to
    // "ask".
    EXPECT_EQ(ctl.request("{\"q\":\"ask\"}", 1000), info_reply(true, "Undiscovered task nothing"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kest_slack_ms(1000)));

    // The first fetch is under way once its connection waits at the API
    // service; before that it may still sit in the queue. Then two more
    // wait behind it beside 2 and 3.
    struct pollfd under_way = {silent_api, POLLIN, 0};
    ASSERT_EQ(poll(&under_way, 1, (int)kest_slack_ms(5000)), 1) << "the worker never asked the API service";
    // This one joins the fetch under way and takes no place in the queue. Hashes 4 and 5 then wait
    // beside 2 and 3, which fills it, so 6 is turned away at once.
    ctl.send(down('1'));
    ctl.send(down('4'));
    ctl.send(down('5'));
    EXPECT_EQ(ctl.request(down('6'), 1000), info_reply(false, KEST_FETCH_BUSY_REPLY));
    EXPECT_EQ(ctl.receive(300), "");  // the others wait for their fetch

    auto stopped = std::chrono::steady_clock::now();
    node->signal(SIGINT);
    // The replies may come in any order and some are equal, so they are counted instead of
    // compared one after the other.
    std::multiset<std::string> replies;
    // Six are due: two for hash 1 and one each for 2, 3, 4 and 5; hash 6 has had its answer. A
    // reply that does not come adds an empty string and makes the counts below fail.
    for (int i = 0; i < 6; i++)
        replies.insert(ctl.receive((int)kest_slack_ms(8000)));
    EXPECT_EQ(node->wait((int)kest_slack_ms(15000)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(kest_slack_ms(8000)));
    // Both requests for hash 1 share the fetch that the stop ended; the
    // fetches that had not begun are not made.
    EXPECT_EQ(replies.count(info_reply(false, "Unable to obtain torrent file")), 2u);
    EXPECT_EQ(replies.count(info_reply(false, "Later try!")), 4u);
    for (char digit : {'1', '2', '3', '4', '5'})
        EXPECT_FALSE(exists(dl.path + "/" + std::string(40, digit) + ".torrent"));
    // Kept open until here because closing it would break the waiting connection, and the first
    // fetch would then end without the signal.
    close(silent_api);
}
