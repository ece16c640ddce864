#pragma once
// The paths of one pass, each kept once: the drive's listing, the local walk and the rows name
// mostly the same paths, and a drive of a million entries would otherwise hold every path three
// times over.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace homvale::sync {

// Bytes that stay where they are until the pool goes: views of them stay valid.
class PathPool {
public:
    PathPool() = default;
    PathPool(const PathPool&) = delete;
    PathPool& operator=(const PathPool&) = delete;

    // A copy of `text` that lives as long as the pool.
    std::string_view keep(std::string_view text);

private:
    static constexpr std::size_t kBlock = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

// A map keyed by paths whose bytes live in a pool that other maps of the pass may share: a key
// one of them already holds is not copied again.
template <class T>
class PathMap {
    using Map = std::unordered_map<std::string_view, T>;

public:
    using value_type = typename Map::value_type;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    PathMap() : pool_(std::make_shared<PathPool>()) {}
    explicit PathMap(std::shared_ptr<PathPool> pool) : pool_(std::move(pool)) {}

    const std::shared_ptr<PathPool>& pool() const { return pool_; }

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    void reserve(std::size_t n) { map_.reserve(n); }
    // The pool keeps the bytes: it is shared.
    void clear() { map_.clear(); }

    iterator find(std::string_view key) { return map_.find(key); }
    const_iterator find(std::string_view key) const { return map_.find(key); }
    std::size_t count(std::string_view key) const { return map_.count(key); }
    bool contains(std::string_view key) const { return map_.contains(key); }
    const T& at(std::string_view key) const { return map_.at(key); }
    T& at(std::string_view key) { return map_.at(key); }
    iterator erase(const_iterator it) { return map_.erase(it); }
    // The pool keeps the erased keys' bytes.
    template <class Pred>
    std::size_t erase_if(Pred pred) {
        return std::erase_if(map_, pred);
    }

    T& operator[](std::string_view key) {
        auto it = map_.find(key);
        if (it != map_.end()) return it->second;
        return map_.emplace(pool_->keep(key), T{}).first->second;
    }

    // Sets the value of `key`; a key that one of `others` (maps of the same pool) holds is taken
    // from it instead of copied.
    template <class... Others>
    iterator insert_or_assign(std::string_view key, T value, const Others&... others) {
        auto it = map_.find(key);
        if (it != map_.end()) {
            it->second = std::move(value);
            return it;
        }
        std::optional<std::string_view> kept;
        ((kept = kept ? kept : others.kept_in(*pool_, key)), ...);
        return map_.emplace(kept ? *kept : pool_->keep(key), std::move(value)).first;
    }

    // Adds `key` with `value` unless it is there already, sharing keys as insert_or_assign does.
    template <class... Others>
    std::pair<iterator, bool> emplace(std::string_view key, T value, const Others&... others) {
        auto it = map_.find(key);
        if (it != map_.end()) return {it, false};
        return {insert_or_assign(key, std::move(value), others...), true};
    }

    // `key` as this map holds it, when the map keeps its keys in `pool`.
    std::optional<std::string_view> kept_in(const PathPool& pool, std::string_view key) const {
        if (pool_.get() != &pool) return std::nullopt;
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->first;
    }

private:
    std::shared_ptr<PathPool> pool_;
    Map map_;
};

}  // namespace homvale::sync
