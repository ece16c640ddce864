/*
 * Exercises command dispatch: the fixed table of names, how a call reaches its body, and the
 * envelopes that come back through shell::Reply. The Dispatch fixture swaps in test bodies with
 * register_command, sends each call with a Reply that records envelopes in Page, and answers
 * "shell: not found" itself when dispatch declines. Runs::AtOnce commands answer on the caller's
 * thread; the rest run as tasks, so tests call app.wait_idle() before reading the page. The
 * destructor waits for tasks before unregistering the test bodies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands/dispatch.hpp"
#include "support/test_app.hpp"

namespace homvale::commands {
namespace {

struct Missing {};

// What reached the page through one call's reply channel.
struct Page {
    // Guards envelopes, since task bodies answer from other threads while the test thread reads.
    std::mutex mutex;
    std::vector<std::string> envelopes;
    // Each Reply appends under the lock through this Page, so the Page must outlive its Replies;
    // the fixture's wait_idle runs before members are destroyed.
    shell::Reply reply(const std::string& command) {
        return shell::Reply(command, [this](std::string e) {
            std::lock_guard lock(mutex);
            envelopes.push_back(std::move(e));
        });
    }
    // Returns a copy so a test can inspect it while tasks keep appending.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return envelopes;
    }
};

struct Dispatch : ::testing::Test {
    testing::TestApp app;
    Page page;
    std::vector<std::string> registered;

    // Returns whether dispatch took the call; a declined call must leave the reply unanswered, so
    // every call puts exactly one envelope on the page.
    bool call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        shell::Invoke inv{app, name, std::move(args), page.reply(name)};
        bool handled = command_dispatch(inv);
        // A call not taken is left for the shell to answer.
        if (!handled) {
            EXPECT_FALSE(inv.reply.answered()) << name;
            inv.reply.refuse("shell: not found");
        }
        return handled;
    }
    void body(const std::string& name, std::function<void(shell::Invoke&)> fn) {
        register_command(name, std::move(fn));
        registered.push_back(name);
    }
    ~Dispatch() override {
        app.wait_idle();
        for (auto& n : registered) unregister_command(n);
    }
};

// The length histogram (2+3+3+5+5+5+2+2+3+1+1 = 32) pins every name's length, and 11 entries run
// at once. Near misses differ by case, a space, a separator, a newline or NUL, a dropped or added
// last character, or have lengths (0, 14, 19, 21) that no name has.
TEST_F(Dispatch, MatchesExactlyTheThirtyTwoNames) {
    ASSERT_EQ(command_table().size(), 32u);
    std::map<std::size_t, int> by_length;
    for (auto& e : command_table()) {
        EXPECT_EQ(find_command(e.name), &e);
        ++by_length[e.name.size()];
    }
    EXPECT_EQ(by_length, (std::map<std::size_t, int>{{8, 2}, {9, 3}, {10, 3}, {11, 5}, {12, 5}, {13, 5},
                                                     {15, 2}, {16, 2}, {17, 3}, {18, 1}, {20, 1}}));
    int at_once = 0;
    for (auto& e : command_table()) at_once += e.runs == Runs::AtOnce;
    EXPECT_EQ(at_once, 11);
    using namespace std::string_view_literals;
    for (auto near : {"Get_session"sv, "get_session "sv, " get_session"sv, "getsession"sv, "get-session"sv,
                      "GET_SESSION"sv, "list_spaces\n"sv, "sync_now\0"sv, "sync_no"sv, "abcdefghijklmn"sv,
                      "abcdefghijklmnopqrs"sv, ""sv, "connect_with_browser_"sv})
        EXPECT_EQ(find_command(near), nullptr) << near;
}

// Two envelopes come from unknown names, plus one when the table has an entry without a body; the
// loop keeps the last such entry.
TEST_F(Dispatch, UnknownNamesAndUnbuiltBodiesAreLeftToTheShell) {
    EXPECT_FALSE(call("no_such_command"));
    EXPECT_FALSE(call("get_Session"));
    // A listed command whose body is not built yet is not handled either.
    const CommandEntry* unbuilt = nullptr;
    for (auto& e : command_table())
        if (!e.body) unbuilt = &e;
    if (unbuilt) {
        EXPECT_FALSE(call(std::string(unbuilt->name), {{"id", "x"}, {"path", "/x"}}));
    }
    app.wait_idle();
    EXPECT_EQ(page.all(), std::vector<std::string>(unbuilt ? 3 : 2, R"({"err":"shell: not found"})"));
}

// The at-once body runs on the caller's thread and its envelope is checked before any wait, with
// the extra key ignored. list_dir runs elsewhere and its two answers may come in either order, so
// they are compared as a set.
TEST_F(Dispatch, AtOnceAnswersBeforeReturningTasksAnswerWhenTheyEnd) {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> ran_elsewhere{false};
    body("get_sync_status", [&](shell::Invoke& c) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        c.reply.value_json(R"({"phase":"disabled","message":null,"lastSync":null})");
    });
    body("list_dir", [&](shell::Invoke& c) {
        ran_elsewhere = std::this_thread::get_id() != caller;
        auto path = arg_string(c, "path");
        // arg_string has already sent the refusal when it returns empty, so the body only returns.
        if (!path) return;
        c.reply.value(nlohmann::json::array({*path}));
    });
    EXPECT_TRUE(call("get_sync_status", {{"extra", 1}}));
    EXPECT_EQ(page.all(), (std::vector<std::string>{R"({"ok":{"phase":"disabled","message":null,"lastSync":null}})"}));
    EXPECT_TRUE(call("list_dir", {{"path", "/a"}}));
    EXPECT_TRUE(call("list_dir", {{"path", "/b"}}));
    app.wait_idle();
    auto all = page.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(ran_elsewhere);
    std::set<std::string> tasks(all.begin() + 1, all.end());
    EXPECT_EQ(tasks, (std::set<std::string>{R"({"ok":["/a"]})", R"({"ok":["/b"]})"}));
}

// A body stops at the first argument it fails to get, so steps counts only the one call that
// passed both checks. Arguments are checked in the order the body asks: with path mistyped and
// adopt valid, the path error is sent.
TEST_F(Dispatch, ArgumentsAreRefusedBeforeTheBodyRuns) {
    std::atomic<int> steps{0};
    body("set_sync_root", [&](shell::Invoke& c) {
        auto path = arg_string(c, "path");
        if (!path) return;
        auto adopt = arg_bool(c, "adopt");
        if (!adopt) return;
        ++steps;
        c.reply.null();
    });
    body("set_zone_writable", [&](shell::Invoke& c) {
        auto path = arg_string(c, "path");
        if (!path) return;
        // The outer optional is empty after a refusal; the inner one is empty when the key is
        // absent or null, so both answer "null-given".
        auto w = arg_bool_or_null(c, "writable");
        if (!w) return;
        c.reply.value(w->has_value() ? nlohmann::json(**w) : nlohmann::json("null-given"));
    });
    struct Case {
        const char* name;
        nlohmann::json args;
        std::string envelope;
    };
    const Case cases[] = {
        {"set_sync_root", {{"path", "/x"}}, R"({"err":"command set_sync_root missing required key adopt"})"},
        {"set_sync_root", {{"adopt", true}}, R"({"err":"command set_sync_root missing required key path"})"},
        {"set_sync_root",
         {{"path", 3}, {"adopt", true}},
         R"({"err":"invalid args `path` for command `set_sync_root`: invalid type: integer `3`, expected a string"})"},
        {"set_sync_root",
         {{"path", "/x"}, {"adopt", "yes"}},
         R"({"err":"invalid args `adopt` for command `set_sync_root`: invalid type: string \"yes\", expected a boolean"})"},
        {"set_sync_root", {{"path", "/x"}, {"adopt", false}, {"state", "ignored"}}, R"({"ok":null})"},
        {"set_zone_writable", {{"path", "/z"}}, R"({"ok":"null-given"})"},
        {"set_zone_writable", {{"path", "/z"}, {"writable", nullptr}}, R"({"ok":"null-given"})"},
        {"set_zone_writable", {{"path", "/z"}, {"writable", false}}, R"({"ok":false})"},
        {"set_zone_writable",
         {{"path", "/z"}, {"writable", 0}},
         R"({"err":"invalid args `writable` for command `set_zone_writable`: invalid type: integer `0`, expected a boolean or null"})"},
    };
    for (const auto& c : cases) {
        page.envelopes.clear();
        EXPECT_TRUE(call(c.name, c.args));
        EXPECT_EQ(page.all(), std::vector<std::string>{c.envelope}) << c.args.dump();
    }
    EXPECT_EQ(steps, 1);
}

// A Status error becomes a code-and-message object; a Result<std::string> whose text is not JSON
// becomes a string error; an escaping exception becomes its what() text; state_arg for an
// unregistered type refuses naming the command.
TEST_F(Dispatch, TheThreeReplyFormsAndTheBoundary) {
    body("disconnect", [](shell::Invoke& c) { answer(c, Status(AppError::wrong_owner("Ce dossier appartient à un autre compte."))); });
    body("switch_space", [](shell::Invoke& c) { answer(c, Result<std::string>(std::string("not json"))); });
    body("reveal_sync_root", [](shell::Invoke&) { throw std::logic_error("state lock poisoned"); });
    body("get_sync_status", [](shell::Invoke& c) {
        if (auto s = state_arg<Missing>(c); !s) return;
        c.reply.null();
    });
    for (const char* n : {"disconnect", "switch_space", "reveal_sync_root", "get_sync_status"}) EXPECT_TRUE(call(n));
    auto all = page.all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], R"({"err":{"code":"wrong_owner","message":"Ce dossier appartient à un autre compte."}})");
    // Text that is not JSON never reaches the page as a value.
    auto bad = nlohmann::json::parse(all[1]);
    ASSERT_TRUE(bad["err"].is_string());
    EXPECT_EQ(all[2], R"({"err":"state lock poisoned"})");
    auto missing = nlohmann::json::parse(all[3]);
    ASSERT_TRUE(missing["err"].is_string());
    EXPECT_NE(missing["err"].get<std::string>().find("get_sync_status"), std::string::npos);
}

// Copies share one answered flag: the first answer through any copy is sent and later ones
// dropped. A Reply destroyed unanswered sends a refusal naming its command, while the answered
// pair sends nothing more on destruction.
TEST(Reply, AnswersOnceAndNeverLeavesThePageWaiting) {
    std::vector<std::string> got;
    {
        shell::Reply r("sync_now", [&](std::string e) { got.push_back(e); });
        shell::Reply copy = r;
        copy.null();
        r.refuse("second answer is dropped");
    }
    {
        shell::Reply forgotten("list_zones", [&](std::string e) { got.push_back(e); });
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], R"({"ok":null})");
    EXPECT_EQ(got[1], R"({"err":"command list_zones ended without an answer"})");
}

}  // namespace
}  // namespace homvale::commands

#include "app/app_state.hpp"
#include "config/settings.hpp"

namespace homvale::commands {
namespace {

// get_session refuses with a string until an AppState is managed, then reads it on each call.
// list_spaces lists the active space first, with db "state.db", then dormant ones in stored order,
// so spaceCount goes from 0 to 3. A sync root that is not valid UTF-8 turns the whole list into a
// string error.
TEST_F(Dispatch, SessionAndSpacesAnswerFromTheState) {
    // Before the state is registered: the shell's plain refusal.
    EXPECT_TRUE(call("get_session"));
    ASSERT_EQ(page.all().size(), 1u);
    EXPECT_TRUE(nlohmann::json::parse(page.all()[0])["err"].is_string());
    page.envelopes.clear();

    config::Settings s = config::settings_default();
    s.webdav_url = "https://drive.example";
    s.app_url = "https://app.example";
    s.device_name = "poste";
    auto state = std::make_shared<homvale::app::AppState>(s, nullptr);
    ASSERT_TRUE(app.state().manage(state));

    EXPECT_TRUE(call("get_session"));
    EXPECT_TRUE(call("list_spaces"));
    auto first = page.all();
    ASSERT_EQ(first.size(), 2u);
    auto view = nlohmann::json::parse(first[0])["ok"];
    EXPECT_EQ(view["connected"], false);
    EXPECT_EQ(view["spaceCount"], 0);
    EXPECT_EQ(first[1], R"({"ok":[]})");
    page.envelopes.clear();

    {
        // The lock is held only inside this block; the calls below take it again to read the
        // edits.
        auto lock = state->settings.lock();
        lock->username = "ana";
        lock->space_id = "sp-1";
        lock->space_kind = config::SpaceKind::Family;
        lock->sync_root = "/home/ana/Coffre \"A\"";
        lock->forced_writable = {"/Z"};
        config::Space d1;
        d1.id = "sp-2";
        d1.username = "ana";
        d1.webdav_url = "https://drive.example";
        d1.app_url = "https://app.example";
        d1.db = "state-sp-2.db";
        config::Space d2 = d1;
        d2.id = "sp-3";
        d2.kind = config::SpaceKind::Business;
        d2.org = "Atelier";
        d2.db = "state-sp-3.db";
        lock->dormant = {d1, d2};
    }
    EXPECT_TRUE(call("list_spaces"));
    EXPECT_TRUE(call("get_session"));
    auto next = page.all();
    ASSERT_EQ(next.size(), 2u);
    const std::string expected =
        R"({"ok":[{"id":"sp-1","kind":"family","org":null,"orgId":null,"username":"ana","webdavUrl":"https://drive.example",)"
        R"("appUrl":"https://app.example","syncRoot":"/home/ana/Coffre \"A\"","syncZone":null,"forcedWritable":["/Z"],)"
        R"("forcedReadonly":[],"db":"state.db"},)"
        R"({"id":"sp-2","kind":null,"org":null,"orgId":null,"username":"ana","webdavUrl":"https://drive.example",)"
        R"("appUrl":"https://app.example","syncRoot":null,"syncZone":null,"forcedWritable":[],"forcedReadonly":[],)"
        R"("db":"state-sp-2.db"},)"
        R"({"id":"sp-3","kind":"business","org":"Atelier","orgId":null,"username":"ana","webdavUrl":"https://drive.example",)"
        R"("appUrl":"https://app.example","syncRoot":null,"syncZone":null,"forcedWritable":[],"forcedReadonly":[],)"
        R"("db":"state-sp-3.db"}]})";
    EXPECT_EQ(next[0], expected);
    EXPECT_EQ(nlohmann::json::parse(next[1])["ok"]["spaceCount"], 3);

    page.envelopes.clear();
    {
        auto lock = state->settings.lock();
        lock->sync_root = std::filesystem::path(std::string("/home/\xff"));
    }
    EXPECT_TRUE(call("list_spaces"));
    EXPECT_EQ(page.all(), std::vector<std::string>{R"({"err":"path contains invalid UTF-8 characters"})"});
}

}  // namespace
}  // namespace homvale::commands
