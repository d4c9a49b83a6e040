// Task admission in-process: kest_add_task against a live engine handle.
#include "daemon/task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "daemon/state.h"
#include "engine/platform_test.h"
#include "engine/stat.h"
#include "tests/daemon/node.h"
#include "tests/io/io_torrent.h"

using namespace kest_test;

// The encrypt flag makes a start check every piece instead of trusting the
// resume file; the torrent thread reads it while loading that file, so it
// is set before the start. Data replaced with its time kept shows which
// way the start went.
TEST(TaskAdmission, EncryptFlagIsInPlaceWhenTheTorrentStarts)
{
    temp_dir home, data, dir;
    setenv("HOME", home.path.c_str(), 1);
    tr_resetPrefsDirectoryForTest();
    torrent_spec spec = small_torrent(90);
    write_data(data.path, spec);
    std::string path = write_torrent(dir.path, "t.torrent", spec);
    {
        io_torrent t(path, data.path);
        ASSERT_NE(t.open(), nullptr);
        t.close();
    }
    std::string file = data.path + "/" + spec.name;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    write_file(file, std::string((size_t)st.st_size, 'g'));
    struct timespec keep[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), keep, 0), 0);

    struct sockaddr_in me;
    int fd = loopback_udp_socket(&me);
    ASSERT_GE(fd, 0);

    h = tr_init();
    struct Case {
        int encrypt;
        float progress;  // once the start is done
    } cases[] = {{0, 1.0f}, {1, 0.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encrypt);
        kest_add_task(path.c_str(), data.path.c_str(), c.encrypt, 0, fd, &me);
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, (size_t)n), info_reply(true, "Success"));
        tr_stat_t *s = nullptr;
        EXPECT_TRUE(eventually(
            [&] {
                free(s);
                s = nullptr;
                return tr_torrentStat(h, &s) == 1 && (s[0].status & (TR_STATUS_DOWNLOAD | TR_STATUS_SEED));
            },
            5000));
        ASSERT_NE(s, nullptr);
        EXPECT_FLOAT_EQ(s[0].progress, c.progress);
        free(s);
        tr_torrentStop(h, 0);
        tr_torrentClose(h, 0);
    }
    tr_close(h);
    h = nullptr;
    close(fd);
}
