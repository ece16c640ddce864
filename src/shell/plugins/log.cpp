/*
 * Implements the logging facade over one process-wide Sink guarded by a mutex. init sets the level
 * and standard output and opens a file for appending. write formats a UTC line outside the lock,
 * then under it filters by level, copies the line to standard output and appends it to the file,
 * rotating the file when the line would pass the size limit. shutdown closes the file and stops
 * all writing until init runs again; records sent before init are dropped.
 */
#include "shell/plugins/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace homvale::log {

namespace {

// Holds all logging state; every field is read and changed only with mutex held. size counts the
// bytes in the current file, so rotation needs no stat per line.
struct Sink {
    std::mutex mutex;
    Level level = Level::Info;
    bool installed = false;
    bool to_stdout = false;
    std::filesystem::path file;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t limit = kMaxFileSize;
};

// Function-local static, so the Sink is built on first use by whichever thread logs first.
Sink& sink() {
    static Sink s;
    return s;
}

std::string_view level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only for a value outside the five enumerators, e.g. a Level cast from 0.
    return "INFO";
}

int open_append(const std::filesystem::path& p) {
    // O_APPEND puts each write at the current end; a new file gets mode 0644; the result is -1 on
    // failure, with errno set.
    return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Deletes the file and begins an empty one under the same name. Caller holds the mutex.
bool rotate(Sink& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    // A file already gone counts as removed. Any other unlink failure leaves fd at -1, so later
    // writes skip the file.
    if (::unlink(s.file.c_str()) != 0 && errno != ENOENT) return false;
    s.fd = open_append(s.file);
    s.size = 0;
    return s.fd >= 0;
}

// Loops because write may accept fewer bytes than asked; it retries on EINTR and stops silently on
// any other error, dropping the rest of the line.
void write_all(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Example: 0 seconds, Info, target "app" and message "hi" give "[1970-01-01][00:00:00][app][INFO]
// hi".
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

Status init(const LogSettings& settings) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // Closes a file from an earlier init first, so a second init replaces the outputs rather than
    // keeping the old descriptor open.
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.size = 0;
    s.level = settings.level;
    s.to_stdout = settings.to_stdout;
    s.limit = settings.max_file_size;
    s.installed = true;
    // Without a directory, the facade is installed with standard output only.
    if (!settings.directory) return {};
    std::error_code ec;
    std::filesystem::create_directories(*settings.directory, ec);
    if (ec) return AppError::other(fmt::format("création de {} : {}", settings.directory->string(), ec.message()));
    s.file = *settings.directory / (settings.file_name + ".log");
    s.fd = open_append(s.file);
    if (s.fd < 0) return AppError::other(fmt::format("ouverture de {} : {}", s.file.string(), std::strerror(errno)));
    struct stat st {};
    // Starts the count from the existing file's size, so appending after a restart still keeps to
    // the limit; at or above it, the file is rotated before any record.
    if (::fstat(s.fd, &st) == 0) s.size = static_cast<std::uint64_t>(st.st_size);
    if (s.size >= s.limit && !rotate(s))
        return AppError::other(fmt::format("rotation de {} : {}", s.file.string(), std::strerror(errno)));
    return {};
}

void shutdown() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.installed = false;
    s.to_stdout = false;
    s.level = Level::Info;
}

bool enabled(Level level) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // Lower numbers are more severe: with level Info (3), Warn (2) passes and Debug (4) does not.
    return level <= s.level;
}

void write(Level level, std::string_view target, std::string_view message) {
    Sink& s = sink();
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Formatting happens before the lock is taken, so the lock covers only the output; the level
    // check under the lock decides whether the line is used.
    std::string line = format_line(secs, level, target, message);
    line += '\n';
    std::lock_guard lock(s.mutex);
    if (!s.installed || level > s.level) return;
    if (s.to_stdout) {
        // Once standard output fails, it is given up; the file goes on alone.
        bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
        if (std::fflush(stdout) != 0 || !written) s.to_stdout = false;
    }
    if (s.fd < 0) return;
    // Rotates when this line would pass the limit, e.g. size 39,990 plus a 20-byte line against
    // 40,000. An empty file takes even an oversized line, so rotation never repeats on one line. A
    // failed rotation drops the line.
    if (s.size != 0 && s.size + line.size() > s.limit && !rotate(s)) return;
    write_all(s.fd, line);
    s.size += line.size();
}

}  // namespace homvale::log
