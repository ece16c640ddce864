// The pass program (tests/pass_child) in a child process, for the tests that kill a pass, run two
// at once or read a pass's peak memory. Header-only: the program's path is known to the
// integration tests alone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"

namespace homvale::testing {

class PassChild {
public:
    // `flag`: "--no-dac" or "--walk-plan" (see tests/pass_child), or none.
    PassChild(const std::string& url, const std::filesystem::path& root, const std::filesystem::path& db,
              const char* flag) {
        out_ = db.parent_path() / ("child-" + std::to_string(++count_) + ".out");
        std::vector<std::string> args = {HOMVALE_TEST_PASS_PROGRAM, url, WebDavServer::kUser, "/Z", root.string(),
                                         db.string()};
        if (flag != nullptr) args.emplace_back(flag);
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::setenv("HOMVALE_TOKEN", WebDavServer::kPassword, 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    PassChild(const std::string& url, const std::filesystem::path& root, const std::filesystem::path& db,
              bool no_dac = false)
        : PassChild(url, root, db, no_dac ? "--no-dac" : nullptr) {}
    PassChild(const PassChild&) = delete;
    PassChild& operator=(const PassChild&) = delete;
    ~PassChild() {
        if (!done_) kill();
    }
    bool running() {
        if (done_) return false;
        int st = 0;
        if (::wait4(pid_, &st, WNOHANG, &usage_) == pid_) {
            done_ = true;
            status_ = st;
        }
        return !done_;
    }
    void kill() {
        if (done_) return;
        ::kill(pid_, SIGKILL);
        ::wait4(pid_, &status_, 0, &usage_);
        done_ = true;
    }
    // The line the program printed once it ended by itself.
    std::string wait() {
        if (!done_) {
            ::wait4(pid_, &status_, 0, &usage_);
            done_ = true;
        }
        std::string text = read_file(out_);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Once ended: its wait status and its peak resident memory.
    int status() const { return status_; }
    std::size_t peak_mib() const { return static_cast<std::size_t>(usage_.ru_maxrss) / 1024; }

private:
    static inline int count_ = 0;
    std::filesystem::path out_;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
    rusage usage_{};
};

}  // namespace homvale::testing
