#pragma once
// How deep a JSON document nests. nlohmann's trees are copied and compared recursively, so a
// document from the page nested without bound is turned away before a tree of it is built or
// copied. The bound is the one the service's replies are read with.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace homvale::shell {

inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether the text's arrays and objects nest at most `max` deep, read without building a tree.
// Text that is not JSON passes: the reader that follows refuses it with its own words.
bool json_text_within_depth(std::string_view text, std::size_t max = kMaxJsonDepth);

// The same for a tree already built, walked without recursion.
bool json_within_depth(const nlohmann::json& value, std::size_t max = kMaxJsonDepth);

// The channel's plain refusals of a message, or of a call's arguments, nested past the bound.
std::string message_too_deep();
std::string args_too_deep(std::string_view command);

}  // namespace homvale::shell
