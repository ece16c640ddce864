// What the shell's callbacks answer when they meet input that fails: a reply, never an exception
// across the toolkit's frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugins/dialog.hpp"
#include "shell/reply.hpp"

namespace homvale::shell {
namespace {

// Each case hands the picked names to answer_file_pick. A single valid name answers as a string
// and several answer as an array. A name that is not valid UTF-8 turns the whole answer into one
// refusal, even when the other names in the same pick are fine.
TEST(DialogPick, NameThatIsNotUtf8IsAPlainRefusal) {
    struct Case {
        std::vector<std::string> names;
        bool multiple;
        nlohmann::json ok;  // null: refused
    } cases[] = {
        {{"/home/ana/Coffre"}, false, "/home/ana/Coffre"},
        {{"/home/ana/Coffre", "/home/ana/été"}, true, {"/home/ana/Coffre", "/home/ana/été"}},
        {{"/home/ana/caf\xE9"}, false, nullptr},
        {{"/home/ana/Coffre", "/home/ana/caf\xE9"}, true, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> envelopes;
        // The sender lambda collects every envelope the reply sends, so the case sees exactly what
        // would go back to the caller.
        Reply reply("plugin:dialog|open", [&](std::string e) { envelopes.push_back(std::move(e)); });
        EXPECT_NO_THROW(plugins::answer_file_pick(reply, c.names, c.multiple)) << c.names.back();
        // Exactly one envelope per pick: a callback that answered twice, or never, fails here.
        ASSERT_EQ(envelopes.size(), 1u) << c.names.back();
        auto env = nlohmann::json::parse(envelopes[0]);
        if (c.ok.is_null()) {
            ASSERT_TRUE(env.contains("err") && env["err"].is_string()) << envelopes[0];
            // The refusal quotes the offending name with its bad byte replaced, so the message
            // itself stays valid text while still naming the file.
            EXPECT_NE(env["err"].get<std::string>().find("/home/ana/caf\xEF\xBF\xBD"), std::string::npos) << envelopes[0];
        } else {
            // Success is the whole envelope with a single "ok" key and nothing else beside it.
            EXPECT_EQ(env, nlohmann::json({{"ok", c.ok}}));
        }
    }
}

}  // namespace
}  // namespace homvale::shell
