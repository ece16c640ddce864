#pragma once
// The content fingerprint kept beside each row: XXH3 (64 bits) of a file's bytes, taken from the
// bytes a pass writes, sends or compares anyway. Only a file whose metadata moved under a pass
// is read again for it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/result.hpp"

struct XXH3_state_s;

namespace homvale::sync {

class Fingerprint {
public:
    Fingerprint();
    ~Fingerprint();
    Fingerprint(const Fingerprint&) = delete;
    Fingerprint& operator=(const Fingerprint&) = delete;

    void reset();
    void add(std::string_view bytes);
    std::uint64_t value() const;

private:
    XXH3_state_s* state_;
};

// The fingerprint of the whole file open at `fd`, read from its start; stops when the pass is
// asked to stop.
Result<std::uint64_t> fingerprint_file(int fd, const std::filesystem::path& path);

}  // namespace homvale::sync
