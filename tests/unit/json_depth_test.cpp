#include <gtest/gtest.h>

#include <string>

#include "shell/json_depth.hpp"

namespace homvale::shell {
namespace {

std::string arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }
std::string objects(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "{\"k\":";
    s += "0";
    return s + std::string(n, '}');
}

TEST(JsonDepth, TextAndTreeAreMeasuredAlikeWithoutRecursion) {
    struct Case {
        std::string text;
        bool within;
    };
    const Case cases[] = {
        {"0", true},
        {"\"[[[[\"", true},  // brackets inside a string do not nest
        {arrays(512), true},
        {arrays(513), false},
        {objects(512), true},
        {objects(513), false},
        {"{\"a\":" + arrays(511) + ",\"b\":[]}", true},
        {"[" + objects(512) + "]", false},
        {arrays(1000000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json_text_within_depth(c.text), c.within);
        EXPECT_EQ(json_within_depth(nlohmann::json::parse(c.text)), c.within);
    }
    // Not JSON: left to the reader that follows, which refuses it.
    EXPECT_TRUE(json_text_within_depth("{\"cmd\":"));
    EXPECT_FALSE(json_text_within_depth(std::string(600, '[')));  // past the bound before the text ends
}

}  // namespace
}  // namespace homvale::shell
