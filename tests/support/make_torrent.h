// Test support: writes .torrent files (and optionally their data) so that
// tests need no outside tool. Header-only; uses the engine's SHA-1.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/sha1.h"

namespace kest_test {

struct file_spec {
    std::string path;     // "a/b.bin" inside a multi-file torrent; ignored for single-file
    std::string content;  // the bytes
};

struct torrent_spec {
    std::string name = "data.bin";
    int pieceSize = 32768;
    std::string announce = "http://tracker.example:6969/announce";
    bool multi = false;           // multi-file layout ("files" list)
    std::vector<file_spec> files; // one entry for a single-file torrent
};

inline std::string bstr(const std::string &s)
{
    return std::to_string(s.size()) + ":" + s;
}

inline std::string bint(long long v)
{
    return "i" + std::to_string(v) + "e";
}

inline std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto &c : out)
        c = (char)(rng() & 0xff);
    return out;
}

inline std::string piece_hashes(const std::string &all, int pieceSize)
{
    std::string out;
    for (size_t off = 0; off < all.size(); off += (size_t)pieceSize) {
        size_t n = std::min((size_t)pieceSize, all.size() - off);
        SHA1_CTX ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, all.data() + off, n);
        uint8_t d[20];
        sha1_finish(&ctx, d);
        out.append(reinterpret_cast<char *>(d), 20);
    }
    return out;
}

// The bencoded "info" value of spec.
inline std::string info_value(const torrent_spec &spec)
{
    std::string all;
    for (const auto &f : spec.files)
        all += f.content;
    // Keys in sorted order, as bencoding wants.
    std::string info = "d";
    if (spec.multi) {
        info += bstr("files") + "l";
        for (const auto &f : spec.files) {
            info += "d" + bstr("length") + bint((long long)f.content.size()) + bstr("path") + "l";
            size_t pos = 0;
            while (true) {
                size_t slash = f.path.find('/', pos);
                info += bstr(f.path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
                if (slash == std::string::npos)
                    break;
                pos = slash + 1;
            }
            info += "ee";
        }
        info += "e";
    } else {
        info += bstr("length") + bint((long long)all.size());
    }
    info += bstr("name") + bstr(spec.name);
    info += bstr("piece length") + bint(spec.pieceSize);
    info += bstr("pieces") + bstr(piece_hashes(all, spec.pieceSize));
    info += "e";
    return info;
}

inline void write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Writes the .torrent file; returns its path.
inline std::string write_torrent(const std::string &dir, const std::string &file, const torrent_spec &spec)
{
    std::string text = "d" + bstr("announce") + bstr(spec.announce) + bstr("info") + info_value(spec) + "e";
    std::string path = dir + "/" + file;
    write_file(path, text);
    return path;
}

// Writes the torrent's data under folder, as a finished download would.
inline void write_data(const std::string &folder, const torrent_spec &spec)
{
    if (!spec.multi) {
        write_file(folder + "/" + spec.name, spec.files.at(0).content);
        return;
    }
    for (const auto &f : spec.files) {
        std::string path = folder + "/" + spec.name + "/" + f.path;
        for (size_t slash = path.find('/', folder.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        write_file(path, f.content);
    }
}

// A fresh temporary directory, removed with its content on destruction.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kest-test-XXXXXX";
        path = mkdtemp(&tmpl[0]) ? tmpl : std::string();
    }
    ~temp_dir()
    {
        // No shell: a run must not leave folders behind when a child or a
        // signal handler keeps system() from running the removal.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

}  // namespace kest_test
