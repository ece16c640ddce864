#include "sync/path_map.hpp"

#include <cstring>

namespace homvale::sync {

std::string_view PathPool::keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kBlock / 4) {
        // A long text gets a block of its own, leaving the current one to the short ones.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
        std::memcpy(blocks_.back().get(), text.data(), text.size());
        return {blocks_.back().get(), text.size()};
    }
    if (text.size() > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        next_ = blocks_.back().get();
        left_ = kBlock;
    }
    char* at = next_;
    std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
}

}  // namespace homvale::sync
