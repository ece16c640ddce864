#pragma once
// A sound drive of a few hundred thousand entries, made up as it is asked for: the zone /Z holds
// `folders` folders, each of them as many again, `levels - 1` levels down; each folder of the
// last level holds `files` empty files. Every name is `name_bytes` long (a number, then a fixed
// text). Answers PROPFIND (Depth 0 or 1) and GET over kept connections, one thread per
// connection, on 127.0.0.1 and a free port; stops by itself when the object goes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace homvale::testing {

class LargeDriveServer {
public:
    struct Shape {
        int levels = 6;        // folder levels below the zone, files in the last
        int folders = 8;       // folders in each folder above the last level
        int files = 8;         // files in each folder of the last level
        int name_bytes = 36;   // bytes of every name
    };

    explicit LargeDriveServer(Shape shape);
    ~LargeDriveServer();
    LargeDriveServer(const LargeDriveServer&) = delete;
    LargeDriveServer& operator=(const LargeDriveServer&) = delete;

    // "http://127.0.0.1:{port}".
    std::string url() const;
    // Entries of the whole zone, and the bytes of their paths ("/Z/…").
    std::uint64_t entries() const;
    std::uint64_t path_bytes() const;
    std::uint64_t requests() const { return requests_.load(); }

private:
    void run();
    void serve(int fd);
    std::string name(int i) const;

    Shape shape_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> requests_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

}  // namespace homvale::testing
