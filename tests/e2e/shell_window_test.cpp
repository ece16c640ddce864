// The real program under the test's X display, driven by WebKitWebDriver.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/gtk_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "support/webdriver.hpp"

// Last: Xlib's macros would clash with the headers above.
#include "support/x_windows.hpp"

namespace homvale {
namespace {

using nlohmann::json;
using testing::DrivenProgram;
using testing::XWindowOf;

// Local wrapper over testing::eventually, with a 10s default and 50 ms between checks.
template <class F>
bool eventually(F f, int ms = 10000) {
    return testing::eventually(f, ms, 50);
}

// Each test gets a fresh temporary home and a program started in SetUp; both go when the test
// ends.
struct ShellE2E : ::testing::Test {
    testing::TempDir home{"homvale-e2e"};
    std::unique_ptr<DrivenProgram> program;
    void SetUp() override { program = std::make_unique<DrivenProgram>(home.path()); }
};

TEST_F(ShellE2E, WindowHasItsTitleSizeAndMinimum) {
    // The WebDriver title and, below, the X window's own title must both be the same.
    EXPECT_EQ(program->command("GET", "/title"), "Homvale");
    XWindowOf x;
    ASSERT_NE(x.dpy, nullptr);
    Window w = 0;
    // The X window is found by the program's pid; it may appear after the driver is ready, so it
    // is polled.
    ASSERT_TRUE(eventually([&] { return (w = x.find(program->program_pid())) != 0; }));
    EXPECT_EQ(x.title(w), "Homvale");

    auto rect = program->command("GET", "/window/rect");
    EXPECT_EQ(rect["width"], 1180) << rect;
    EXPECT_EQ(rect["height"], 760) << rect;
    // Centred on the 1600 x 1000 screen of the test display.
    EXPECT_NEAR(rect["x"].get<double>(), (1600 - 1180) / 2.0, 2) << rect;
    EXPECT_NEAR(rect["y"].get<double>(), (1000 - 760) / 2.0, 2) << rect;

    // 500 x 300 is below the window's minimum, so the size ends at 940 x 600.
    program->command("POST", "/window/rect", {{"width", 500}, {"height", 300}});
    json smaller;
    // A short wait with its result ignored; if the width never changes, the checks below report
    // the size.
    eventually([&] {
        smaller = program->command("GET", "/window/rect");
        return smaller["width"] != 1180;
    }, 1500);
    EXPECT_EQ(smaller["width"], 940) << smaller;
    EXPECT_EQ(smaller["height"], 600) << smaller;

    // A larger size than the default is taken exactly.
    program->command("POST", "/window/rect", {{"width", 1400}, {"height", 900}});
    json larger;
    eventually([&] {
        larger = program->command("GET", "/window/rect");
        return larger["width"] == 1400;
    });
    EXPECT_EQ(larger["width"], 1400) << larger;
    EXPECT_EQ(larger["height"], 900) << larger;
}

TEST_F(ShellE2E, PageIsServedUnderItsPolicy) {
    std::string policy = testing::read_file(std::filesystem::path(HOMVALE_SOURCE_DIR) / "config/csp.txt");
    // Trailing newlines of the file are dropped to compare with the policy text the violation
    // report carries.
    policy = policy.substr(0, policy.find_last_not_of('\n') + 1);
    // The page runs under the policy of its response header, unchanged (no nonce added): an
    // image from another origin is refused and the report carries the header's text.
    auto violation = program->execute_async(
        "const done = arguments[0];"
        "document.addEventListener('securitypolicyviolation', e => done([e.effectiveDirective, e.originalPolicy]), "
        "{once: true});"
        "const img = document.createElement('img'); img.src = 'https://elsewhere.invalid/x.png';"
        "document.body.append(img);");
    // An array means the violation event fired and came back with its directive and policy.
    ASSERT_TRUE(violation.is_array()) << violation;
    EXPECT_EQ(violation[0], "img-src");
    EXPECT_EQ(violation[1], policy);
    // The page's own style sheet and script are served and applied.
    EXPECT_EQ(program->execute("return [document.styleSheets.length > 0 && document.styleSheets[0].cssRules.length > 0,"
                               " getComputedStyle(document.querySelector('#root .shell')).display,"
                               " !!document.querySelector('#root .card .mark')]"),
              json({true, "flex", true}));
    // The window's colour before the page paints is the page's own document colour.
    const std::string bg(shell::kPageBackground);
    // kPageBackground is "#rrggbb"; each pair of hex digits is turned to decimal, so "#1a2b3c"
    // becomes "rgb(26, 43, 60)", the form getComputedStyle returns.
    const std::string rgb = "rgb(" + std::to_string(std::stoi(bg.substr(1, 2), nullptr, 16)) + ", " +
                            std::to_string(std::stoi(bg.substr(3, 2), nullptr, 16)) + ", " +
                            std::to_string(std::stoi(bg.substr(5, 2), nullptr, 16)) + ")";
    EXPECT_EQ(program->execute("return getComputedStyle(document.documentElement).backgroundColor"), rgb);
    // connect-src does not name the page itself.
    auto fetch_self = program->execute_async(
        "const done = arguments[0];"
        "document.addEventListener('securitypolicyviolation', e => done(e.effectiveDirective), {once: true});"
        "fetch(location.href).catch(() => {});");
    // Fetching the page's own address is reported under connect-src.
    EXPECT_EQ(fetch_self, "connect-src");

    // An unknown path falls back to the page document.
    auto fallback = program->execute_async(
        "const done = arguments[0];"
        "const f = document.createElement('iframe'); f.src = '/no/such/page';"
        "f.onload = () => done(f.contentDocument.title + ' ' + !!f.contentDocument.getElementById('root'));"
        "document.body.append(f);");
    // The iframe for an unknown path loads the page document: its title and its #root element.
    EXPECT_EQ(fallback, "Homvale true");
    // A local file that nothing granted is not served through the asset protocol.
    auto asset = program->execute_async(
        "const done = arguments[0];"
        "fetch('asset://localhost/%2Fetc%2Fpasswd').then(r => done('served ' + r.status), e => done('refused'));");
    // A local file path through the asset scheme is refused, not answered with a status.
    EXPECT_EQ(asset, "refused");
}

TEST_F(ShellE2E, ChannelAnswersCommandsAndTheShellsRefusals) {
    auto session = program->invoke("get_session");
    ASSERT_TRUE(session.contains("ok")) << session;
    EXPECT_EQ(session["ok"]["connected"], false);
    EXPECT_EQ(session["ok"]["spaceCount"], 0);
    EXPECT_EQ(program->invoke("list_spaces"), json({{"ok", json::array()}}));

    // An unknown command is answered with an err text, not thrown.
    EXPECT_EQ(program->invoke("no_such_command"), json({{"err", "Command no_such_command not found"}}));
    // A window command the ACL does not allow is refused; the title read next shows it was not
    // applied.
    EXPECT_EQ(program->invoke("plugin:window|set_title", {{"title", "x"}}),
              json({{"err", "Command plugin:window|set_title not allowed by ACL"}}));
    EXPECT_EQ(program->command("GET", "/title"), "Homvale");
    EXPECT_EQ(program->invoke("plugin:app|version"), json({{"ok", "0.3.0"}}));
    // The updater answers: a build run from its tree does not update itself, and says where its
    // updates come from.
    EXPECT_EQ(program->invoke("plugin:updater|check"), json({{"ok", {{"updatedBy", "build"}}}}));
    auto home_dir = program->invoke("plugin:path|resolve_directory", {{"directory", "home"}});
    // The home directory resolves to the test's temporary home, since the program runs with that
    // HOME.
    EXPECT_EQ(home_dir, json({{"ok", home.path().string()}}));

    // An event emitted after a listener is registered reaches the page's callback.
    auto event = program->execute_async(R"(
        const done = arguments[0];
        const post = (cmd, args) => window.webkit.messageHandlers.homvale.postMessage(JSON.stringify({cmd, args}))
            .then(r => JSON.parse(r));
        const previous = window.__homvaleShellEvent;
        window.__homvaleShellEvent = (handler, e) => {
            window.__homvaleShellEvent = previous;
            done({handler, e});
        };
        post('plugin:event|listen', {event: 'test:ping', handler: 77})
            .then(() => post('plugin:event|emit', {event: 'test:ping', payload: {phase: 'idle'}}));
    )");
    // The handler id given to listen comes back with the event; the script restores the previous
    // hook before resolving.
    EXPECT_EQ(event["handler"], 77) << event;
    EXPECT_EQ(event["e"]["event"], "test:ping");
    EXPECT_EQ(event["e"]["payload"], json({{"phase", "idle"}}));
}

// Four bad inputs: a number instead of a string, cut-off JSON, a lone surrogate in cmd, and an
// asset address starting with an invalid %FF byte.
TEST_F(ShellE2E, MessagesAndRequestsThatFailAreAnsweredAndTheProgramGoesOn) {
    auto answers = program->execute_async(R"(
        const done = arguments[0];
        const h = window.webkit.messageHandlers.homvale;
        const answer = p => p.then(r => String(r), e => 'thrown: ' + e);
        Promise.all([
            answer(h.postMessage(42)),
            answer(h.postMessage('{"cmd":')),
            answer(h.postMessage('{"cmd":"\\ud800","args":{}}')),
            fetch('asset://localhost/%FF%2Fetc%2Fpasswd').then(r => 'status ' + r.status, e => 'refused'),
        ]).then(done);
    )");
    ASSERT_TRUE(answers.is_array()) << answers;
    ASSERT_EQ(answers.size(), 4u) << answers;
    // Each of the first three is answered with an err envelope, not a thrown promise.
    for (int i = 0; i < 3; ++i) {
        auto env = json::parse(answers[i].get<std::string>(), nullptr, false);
        EXPECT_TRUE(env.is_object() && env.contains("err") && env["err"].is_string()) << answers[i];
    }
    // The bad asset address is refused outright.
    EXPECT_EQ(answers[3], "refused");
    EXPECT_TRUE(program->invoke("get_session").contains("ok")) << "the program goes on";
}

TEST_F(ShellE2E, MessagesNestedPastTheBoundAreRefusedAndTheProgramGoesOn) {
    auto answers = program->execute_async(R"(
        const done = arguments[0];
        const h = window.webkit.messageHandlers.homvale;
        const deep = n => '['.repeat(n) + ']'.repeat(n);
        const answer = p => p.then(r => String(r), e => 'thrown: ' + e);
        Promise.all([
            answer(h.postMessage('{"cmd":"share_file","args":{"path":"/a.pdf","options":' + deep(100000) + '}}')),
            answer(h.postMessage('{"cmd":"list_dir","args":{"path":"/","x":' + deep(100000) + '}}')),
            answer(h.postMessage('{"cmd":"plugin:event|listen","args":{"event":"x","handler":1,"y":' + deep(100000) + '}}')),
            answer(h.postMessage('{"cmd":"get_session","args":{"x":' + deep(511) + '}}')),
            answer(h.postMessage('{"cmd":"get_session","args":{"x":' + deep(510) + '}}')),
        ]).then(done);
    )");
    ASSERT_TRUE(answers.is_array()) << answers;
    ASSERT_EQ(answers.size(), 5u) << answers;
    // The outer object and args are two levels, so deep(511) gives 513 and is refused, while
    // deep(510) gives 512 and is read; the three 100000-deep messages are refused whatever their
    // command.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(json::parse(answers[i].get<std::string>()), json({{"err", "invalid message: nested deeper than 512 levels"}}))
            << i;
    EXPECT_TRUE(json::parse(answers[4].get<std::string>()).contains("ok")) << answers[4];
    EXPECT_TRUE(program->invoke("get_session").contains("ok")) << "the program goes on";
}

// The process's peak resident memory in kB, from /proc.
long peak_memory_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    // -1 when the line is missing.
    return -1;
}

TEST_F(ShellE2E, MessagesPastTheLengthBoundAreRefusedUnreadWhileTheTrayGoesOnAnswering) {
    const pid_t pid = program->program_pid();
    ASSERT_GT(pid, 0);
    // A panel on the program's own bus.
    const std::string bus = program->program_env("DBUS_SESSION_BUS_ADDRESS");
    // The program's bus address must be known to reach its tray item.
    ASSERT_FALSE(bus.empty());
    const char* own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = own ? own : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    auto host = std::make_unique<testing::TrayHost>();
    if (own) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The tray item may take up to 60s to register.
    auto item = host->wait_for_item(pid, std::chrono::seconds(60));
    ASSERT_TRUE(item) << "the program's tray item never registered";
    // The menu has 4 entries before the messages; the panel thread checks that count throughout.
    ASSERT_EQ(host->menu_layout(*item).children.size(), 4u);
    const long memory_before = peak_memory_kb(pid);
    // took is measured from here.
    const auto sent = std::chrono::steady_clock::now();

    // A flat array of 26 million elements (about 50 MB), one past the bound, one at it.
    program->execute(R"(
        const bound = arguments[0];
        const h = window.webkit.messageHandlers.homvale;
        const sized = n => { const head = '{"cmd":"get_session","args":{"x":"', tail = '"}}';
                             return head + 'a'.repeat(n - head.length - tail.length) + tail; };
        const answer = p => p.then(r => String(r), e => 'thrown: ' + e);
        window.__answers = null;
        const flat = '{"cmd":"get_session","args":{"x":[' + '0,'.repeat(26000000) + '0]}}';
        Promise.all([answer(h.postMessage(flat)), answer(h.postMessage(sized(bound + 1))),
                     answer(h.postMessage(sized(bound)))]).then(a => { window.__answers = a; });
    )", json::array({shell::kMaxMessageLength}));
    // A panel asks for the tray menu all along, apart from the page's driver (whose calls the
    // window also serves): a window held by the messages would leave it waiting.
    std::atomic<bool> done{false};
    // slowest and wrong are written by the panel thread and read only after join, which orders the
    // reads after its writes.
    double slowest = 0;
    int wrong = 0;
    // Asks for the menu every 20 ms until done, counting any wrong or failed answer and keeping
    // the slowest time.
    std::thread panel([&] {
        while (!done) {
            const auto asked = std::chrono::steady_clock::now();
            try {
                if (host->menu_layout(*item).children.size() != 4u) ++wrong;
            } catch (const std::exception&) {
                ++wrong;
            }
            slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    json answers;
    // Up to 120s for the page to store its three answers.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end &&
           (answers = program->execute("return window.__answers")).is_null())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    // done is set only after the answers came or the time ran out, so the panel covers the whole
    // time the messages take.
    done = true;
    panel.join();
    EXPECT_EQ(wrong, 0) << "tray menu answers missing or wrong";
    ASSERT_TRUE(answers.is_array() && answers.size() == 3u) << answers;
    const json refused = {{"err", shell::message_too_long()}};
    // The refusal text names the bound: 1048576 characters.
    EXPECT_EQ(refused, json({{"err", "invalid message: longer than 1048576 characters"}}));
    EXPECT_EQ(json::parse(answers[0].get<std::string>()), refused) << answers[0];
    EXPECT_EQ(json::parse(answers[1].get<std::string>()), refused) << answers[1];
    // sized(n) builds a message of exactly n characters, so one at kMaxMessageLength is read and
    // answered.
    EXPECT_TRUE(json::parse(answers[2].get<std::string>()).contains("ok")) << "the longest allowed is read";
    // A window held by the messages keeps the panel waiting about as long as they take; a loaded
    // machine slows both alike, so the bound grows with their time.
    EXPECT_LT(slowest, std::max(5.0, took / 2)) << "the tray menu waited for the window (messages took " << took << " s)";
    const long memory_after = peak_memory_kb(pid);
    std::printf("peak memory %ld kB before, %ld kB after; slowest tray answer %.3f s\n", memory_before, memory_after,
                slowest);
    // The peak may grow by less than 400 x 1024 kB, against a flat array of about 52 million
    // characters.
    EXPECT_LT(memory_after - memory_before, 400L * 1024) << "the messages were copied or read";
    EXPECT_TRUE(program->invoke("get_session").contains("ok")) << "the program goes on";
}

TEST_F(ShellE2E, ClosingHidesTheWindowAndASecondLaunchShowsIt) {
    XWindowOf x;
    ASSERT_NE(x.dpy, nullptr);
    pid_t pid = program->program_pid();
    ASSERT_GT(pid, 0);
    Window w = 0;
    // The window must be found and viewable before the close request.
    ASSERT_TRUE(eventually([&] { return (w = x.find(pid)) != 0 && x.viewable(w); }));

    // A close request sent through X.
    x.request_close(w);
    EXPECT_TRUE(eventually([&] { return !x.viewable(w); })) << "closing hides the window";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Signal 0 only checks that the process still exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the program lives on";
    EXPECT_TRUE(program->invoke("get_session").contains("ok")) << "its page still answers";

    // A second launch on the same session bus hands over to the running program and ends.
    std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + program->program_env("DBUS_SESSION_BUS_ADDRESS");
    // The same bus address makes the second launch find the running program.
    std::vector<std::string> env_store = {bus, "HOME=" + home.path().string(), "DISPLAY=" + std::string(getenv("DISPLAY")),
                                          "XDG_STATE_HOME=" + (home.path() / ".local/state").string()};
    if (const char* xauth = getenv("XAUTHORITY")) env_store.push_back("XAUTHORITY=" + std::string(xauth));
    std::vector<char*> envp;
    for (auto& v : env_store) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string binary = std::string(HOMVALE_BINARY_DIR) + "/homvale-desktop";
    char* argv[] = {binary.data(), nullptr};
    pid_t second = -1;
    ASSERT_EQ(posix_spawn(&second, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = -1;
    // Up to 15s for the second launch to hand over and end.
    bool ended = eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 15000);
    if (!ended) ::kill(second, SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The hidden window is shown again by the running program.
    EXPECT_TRUE(eventually([&] { return x.viewable(w); })) << "the running window is shown again";
    EXPECT_EQ(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace homvale
