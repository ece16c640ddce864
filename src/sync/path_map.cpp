#include "sync/path_map.hpp"

#include <cstring>

namespace homvale::sync {

std::string_view PathPool::keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > left_) {
        // A long text gets a block of its own, leaving the current one to the short ones.
        const std::size_t size = text.size() > kBlock / 4 ? text.size() : kBlock;
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        bytes_ += size;
        char* block = blocks_.back().get();
        if (size != kBlock) {
            std::memcpy(block, text.data(), text.size());
            return {block, text.size()};
        }
        next_ = block;
        left_ = size;
    }
    char* at = next_;
    std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
}

}  // namespace homvale::sync
