#include "sync/fingerprint.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// The library's entry points that pick the widest vector unit at run time (AVX2 where there is
// one) instead of SSE2: the same hash, about twice as fast.
#include <xxh_x86dispatch.h>
#endif

#include "sync/local_tree.hpp"
#include "sync/stop.hpp"

namespace homvale::sync {

Fingerprint::Fingerprint() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    reset();
}

Fingerprint::~Fingerprint() { XXH3_freeState(state_); }

void Fingerprint::reset() { XXH3_64bits_reset(state_); }

void Fingerprint::add(std::string_view bytes) { XXH3_64bits_update(state_, bytes.data(), bytes.size()); }

std::uint64_t Fingerprint::value() const { return XXH3_64bits_digest(state_); }

Result<std::uint64_t> fingerprint_file(int fd, const std::filesystem::path& path) {
    Fingerprint print;
    std::vector<char> buf(256 * 1024);
    off_t at = 0;
    for (;;) {
        if (pass_stop_requested()) return pass_stopped_error();
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("lecture de", path, errno);
        }
        if (n == 0) return print.value();
        print.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        at += n;
    }
}

}  // namespace homvale::sync
