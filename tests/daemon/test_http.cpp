// The HTTP helper against a scripted server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon/http.h"
#include "tests/daemon/stub_server.h"
#include "tests/support/make_torrent.h"
#include "tests/support/process.h"

using kest_test::stub_server;
using kest_test::temp_dir;

namespace {

// The array is passed as a bare pointer without a length, so the null entry marks its end.
const char *const kJsonHeaders[] = {"Content-Type: application/json", "Cache-Control: no-cache", nullptr};

// The path must begin with "/", because it is joined directly to the port number.
std::string url_of(const stub_server &s, const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// A loopback port with nothing listening.
int closed_port()
{
    // The stub is destroyed on return, after its port has been read, so the caller gets a number
    // whose listener is gone.
    stub_server s({});
    return s.port();
}

}  // namespace

TEST(CurlCmd, OtherMethodsSendNothing)
{
    stub_server s({stub_server::http(200, "OK", "x")});
    char out[16] = "untouched";
    // Method names are matched by exact case: "get" is refused just as "PUT" is. The refusal is
    // -1, distinct from the 0 of a server that gives no answer.
    EXPECT_EQ(kest_curl_cmd("PUT", url_of(s, "/").c_str(), nullptr, nullptr, 0, out, sizeof out, 2), -1);
    EXPECT_EQ(kest_curl_cmd("get", url_of(s, "/").c_str(), nullptr, nullptr, 0, out, sizeof out, 2), -1);
    // No connection at all shows that the method is checked before the helper contacts the server.
    EXPECT_EQ(s.connections(), 0);
}

TEST(CurlCmd, StatusAndBodyOfEachAnswer)
{
    struct Case {
        std::string answer;
        size_t out_size;
        int status;
        std::string body;
    } cases[] = {
        {stub_server::http(200, "OK", "{\"storage_cache\":\"/mnt\"}"), 64, 200, "{\"storage_cache\":\"/mnt\"}"},
        {stub_server::http(404, "Not Found", "no such thing"), 64, 404, "no such thing"},
        // The answer is cut to the buffer, less one byte for the zero.
        {stub_server::http(200, "OK", "0123456789"), 5, 200, "0123"},
        {stub_server::http(200, "OK", ""), 8, 200, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        stub_server s({c.answer});
        // The buffer starts full of 'x' without a zero byte, so the text compared below ends in
        // the right place only if the helper writes the terminator itself. With 5 bytes,
        // "0123456789" must become "0123" and a zero; an empty body must still put a zero in the
        // first byte.
        std::vector<char> out(c.out_size, 'x');
        EXPECT_EQ(kest_curl_cmd("GET", url_of(s, "/method?partition").c_str(), kJsonHeaders, nullptr, 0, out.data(),
                                out.size(), 5),
                  c.status);
        EXPECT_EQ(std::string(out.data()), c.body);
    }
}

TEST(CurlCmd, GetCarriesHeadersAndPostCarriesBody)
{
    // One scripted answer serves both requests below; the stub records them in order of arrival.
    stub_server s({stub_server::http(200, "OK", "{}")});
    char out[8];
    ASSERT_EQ(kest_curl_cmd("GET", url_of(s, "/v4/node/torrent/ab").c_str(), kJsonHeaders, nullptr, 0, out,
                            sizeof out, 5),
              200);
    const char body[] = "{\"mac\":\"02:00:00:00:00:01\"}";
    // The length leaves out the array's closing zero, which is not part of the JSON and must not
    // be sent.
    ASSERT_EQ(kest_curl_cmd("POST", url_of(s, "/v1/node/machine").c_str(), kJsonHeaders, body, sizeof body - 1, out,
                            sizeof out, 5),
              200);
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // rfind with position 0 can match only at the start, so this tests a prefix: the request line
    // must come first.
    EXPECT_EQ(reqs[0].rfind("GET /v4/node/torrent/ab HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("User-Agent: libcurl\r\n"), std::string::npos);
    EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(reqs[0].find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(reqs[1].rfind("POST /v1/node/machine HTTP/1.1\r\n", 0), 0u) << reqs[1];
    // The body is compared with the tail of the raw request, so a stray byte after it would fail
    // here.
    EXPECT_EQ(reqs[1].substr(reqs[1].size() - (sizeof body - 1)), body);
}

TEST(CurlCmd, NoAnswerGivesZeroAndAnEmptyText)
{
    // The old text must be cleared even when nothing is received, or a caller could take it for an
    // answer.
    char out[8] = "stale";
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    EXPECT_EQ(kest_curl_cmd("GET", url.c_str(), nullptr, nullptr, 0, out, sizeof out, 2), 0);
    EXPECT_STREQ(out, "");
}

TEST(DownloadFile, LocalPathIsCopiedByteForByte)
{
    temp_dir dir;
    // 70001 is not a multiple of 256: 273 chunks make 69888 bytes and leave 113, so a copy that
    // dropped a short last chunk would be noticed.
    std::string content = kest_test::random_bytes(70001, 9);
    kest_test::write_file(dir.path + "/src.bin", content);
    std::string out = dir.path + "/copy.bin";
    EXPECT_EQ(kest_download_file("GET", (dir.path + "/src.bin").c_str(), nullptr, nullptr, 0, 1, 1, out.c_str()),
              70001);
    EXPECT_EQ(kest_test::read_all(out), content);
}

TEST(DownloadFile, AnswerIsWrittenIn256ByteChunks)
{
    std::string body = kest_test::random_bytes(1000, 3);
    stub_server s({stub_server::http(200, "OK", body)});
    temp_dir dir;
    std::string out = dir.path + "/t.torrent";
    // The progress lines on standard output are part of what is checked. For 1000 bytes they show
    // three chunks of 256, one of 232, and the read of 0 that ends the loop.
    testing::internal::CaptureStdout();
    int n = kest_p2p_get_torrent_file(url_of(s, "/files/t.torrent").c_str(), out.c_str());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(kest_test::read_all(out), body);
    EXPECT_EQ(printed,
              "nread = 256.\nnread = 256.\nnread = 256.\nnread = 232.\nnread = 0.\nnread_already = 1000.\n"
              "torrent_file_size: 1000\n");
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("User-Agent: libkest\r\n"), std::string::npos);
}

TEST(DownloadFile, FailuresWriteNothing)
{
    temp_dir dir;
    std::string out = dir.path + "/t.torrent";
    {
        // An output in a missing folder fails before anything is sent.
        stub_server s({stub_server::http(200, "OK", "data")});
        // The output is opened before the request is made, so a path that cannot be created costs
        // the server nothing.
        EXPECT_EQ(kest_p2p_get_torrent_file(url_of(s, "/x").c_str(), (dir.path + "/no/t.torrent").c_str()), 0);
        EXPECT_EQ(s.connections(), 0);
    }
    {
        // An error page is not the torrent file.
        stub_server s({stub_server::http(404, "Not Found", "<html>gone</html>")});
        EXPECT_EQ(kest_p2p_get_torrent_file(url_of(s, "/x").c_str(), out.c_str()), 0);
        EXPECT_EQ(kest_test::read_all(out), "");
    }
    std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    EXPECT_EQ(kest_p2p_get_torrent_file(url.c_str(), out.c_str()), 0);
    // This helper returns a byte count, so failure is 0 here and not the -1 that kest_curl_cmd
    // gives for a refused method.
    EXPECT_EQ(kest_download_file("DELETE", url.c_str(), nullptr, nullptr, 0, 1, 1, out.c_str()), 0);
}

// An answer that keeps coming is cut at the caller's buffer and the
// transfer ends there, instead of growing the process without bound.
TEST(CurlCmd, AnswerLongerThanTheBufferEndsTheTransfer)
{
    kest_test::stream_server s(128ll << 20, 65536, 0);
    std::vector<char> out(4096, 'o');
    // Cutting the answer is not an error: the status is still 200, and the 4096-byte buffer holds
    // 4095 characters and the zero.
    EXPECT_EQ(kest_curl_cmd("GET", s.url("/method?partition").c_str(), kJsonHeaders, nullptr, 0, out.data(),
                            out.size(), 10),
              200);
    EXPECT_EQ(std::string(out.data()), std::string(4095, 'x'));
    // What the socket buffers took beyond the cut, and no more.
    EXPECT_LT(s.body_sent(), 16ll << 20);
}

// All rows write to the same path, and the first one succeeds. The oversized row after it must
// therefore also get rid of the whole file left by its predecessor.
TEST(DownloadFile, TorrentFetchKeepsOnlyAWholeAnswerOfAtMostTwoMiB)
{
    temp_dir dir;
    std::string out = dir.path + "/t.torrent";
    struct Case {
        const char *what;
        long long size;      // body bytes sent
        // When this is larger than the size, the connection ends before the promised length:
        // "broken off" sends 100000 of 200000 bytes, and the fetch must not pass that off as a
        // complete file.
        long long declared;  // Content-Length
        int result;
    } cases[] = {
        {"2 MiB exactly", 2 << 20, 2 << 20, 2 << 20},
        {"a byte more", (2 << 20) + 1, (2 << 20) + 1, 0},
        {"endless", 1ll << 32, 1ll << 32, 0},
        {"broken off", 100000, 200000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kest_test::stream_server s(c.size, 65536, 0, c.declared);
        testing::internal::CaptureStdout();
        int n = kest_p2p_get_torrent_file(s.url().c_str(), out.c_str());
        // The text is dropped, but the call is needed: it ends the capture, and googletest allows
        // only one capture of standard output at a time.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, c.result);
        if (c.result > 0) {
            EXPECT_EQ(kest_test::read_all(out), std::string((size_t)c.result, 'x'));
        } else {
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "a partial file was left";
        }
        // For the endless row this bound shows that the fetch gives up near its limit instead of
        // reading 4 GiB and judging the size afterwards.
        EXPECT_LT(s.body_sent(), 16ll << 20);
    }
}

// A stop ends a slow transfer within about a second, as a failure; the
// partial .torrent file is removed.
TEST(HttpStop, SlowTransfersEndSoonAfterAStop)
{
    temp_dir dir;
    std::string out = dir.path + "/t.torrent";
    kest_test::stream_server s(1 << 20, 100, 100);  // 1 KiB/s: ten minutes
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which == 0 ? "download" : "request");
        // Starts at -2, a value that no expected outcome uses, and is atomic because the worker
        // thread writes it.
        std::atomic<int> result{-2};
        char answer[256];
        std::thread t([&] {
            if (which == 0)
                result = kest_p2p_get_torrent_file(s.url().c_str(), out.c_str());
            else
                result = kest_curl_cmd("GET", s.url().c_str(), nullptr, nullptr, 0, answer, sizeof answer, 60);
        });
        // Gives the worker time to connect and start receiving, so that the stop meets a running
        // transfer and not one yet to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto stopped = std::chrono::steady_clock::now();
        kest_http_stop_transfers(1);
        t.join();
        auto took = std::chrono::steady_clock::now() - stopped;
        // The stop is a lasting switch, so it is cleared for the next round. That happens only
        // after the join, since clearing it earlier could let the worker miss it.
        kest_http_stop_transfers(0);
        EXPECT_LT(took, std::chrono::milliseconds(kest_slack_ms(2500)));
        if (which == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_NE(access(out.c_str(), F_OK), 0);
        }
    }
    // Cleared again, transfers work.
    stub_server ok({stub_server::http(200, "OK", "d1:xi1ee")});
    // The body is 8 bytes long, so the returned count proves a complete download after the stop
    // was lifted.
    EXPECT_EQ(kest_p2p_get_torrent_file(url_of(ok, "/t").c_str(), out.c_str()), 8);
}
