/*
 * Bounds how deep JSON nests, either in text before any tree is built or in a tree already built,
 * and words the channel's two refusals. The text check streams the input through an event reader
 * that counts open arrays and objects and halts at the first one past the bound. The tree check
 * walks with its own stack, so the walk's depth never grows with the input. Both count a
 * structured value at depth d as level d+1, so with max 1 "[1]" passes and "[[1]]" fails.
 */
#include "shell/json_depth.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace homvale::shell {

namespace {

// Counts the open arrays and objects; stops the reader at the first one past the bound.
class DepthProbe : public nlohmann::json::json_sax_t {
public:
    explicit DepthProbe(std::size_t max) : max_(max) {}
    // Set only by open(). It is the one result json_text_within_depth reads, because the parse's
    // own return value also turns false on plain syntax errors.
    bool too_deep = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    bool open() {
        // Example with max 2: "[[[" opens depths 1 and 2, then the third makes depth 3 and stops
        // the reader.
        if (++depth_ <= max_) return true;
        too_deep = true;
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t max_;
    std::size_t depth_ = 0;
};

}  // namespace

bool json_text_within_depth(std::string_view text, std::size_t max) {
    DepthProbe probe(max);
    try {
        (void)nlohmann::json::sax_parse(text, &probe, nlohmann::json::input_format_t::json, false);
    } catch (const nlohmann::json::exception&) {
        // Not JSON: for the reader that follows to say.
    }
    return !probe.too_deep;
}

bool json_within_depth(const nlohmann::json& value, std::size_t max) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        if (depth + 1 > max) return false;
        for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
    }
    return true;
}

std::string message_too_deep() {
    return fmt::format("invalid message: nested deeper than {} levels", kMaxJsonDepth);
}

std::string args_too_deep(std::string_view command) {
    return fmt::format("invalid args for command {}: nested deeper than {} levels", command, kMaxJsonDepth);
}

}  // namespace homvale::shell
