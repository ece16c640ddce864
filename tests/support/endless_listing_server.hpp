#pragma once
// A drive that never stops answering a listing: every request gets a 207 whose body (no stated
// length) goes on until the client hangs up, made of ever more entries, of one text that never
// ends, or of comments. Or a drive tree that never ends, each listing whole: every folder holds
// 20,000 folders dated by their level (WideTree), or 20,000 files and a folder "boucle" that lists
// the same again, as a server following a link back up (LinkLoop). Or a chain of kLongTagLevels
// folders, each of 200 files whose tags are 1 MB long (LongTags), the sizes of each level unlike
// the others'. The zone is /Z. One thread on 127.0.0.1 and a free port; stops by itself when the
// object goes.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace homvale::testing {

class EndlessListingServer {
public:
    enum class Kind { Entries, Text, Comments, WideTree, LinkLoop, LongTags };
    static constexpr int kLongTagLevels = 10;
    static constexpr int kLongTagFiles = 200;

    explicit EndlessListingServer(Kind kind);
    ~EndlessListingServer();
    EndlessListingServer(const EndlessListingServer&) = delete;
    EndlessListingServer& operator=(const EndlessListingServer&) = delete;

    // "http://127.0.0.1:{port}".
    std::string url() const;
    // Body bytes written so far, over every request.
    std::uint64_t bytes_sent() const { return sent_.load(); }
    // Requests answered so far.
    std::uint64_t requests() const { return requests_.load(); }

private:
    void run();
    void serve(int fd);

    Kind kind_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> requests_{0};
    std::thread thread_;
};

}  // namespace homvale::testing
