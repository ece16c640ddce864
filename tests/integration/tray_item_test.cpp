// The tray item as a panel meets it: registration with the watcher, its properties, the
// exported menu and the clicks, over a real session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/app_state.hpp"
#include "config/settings.hpp"
#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/tray_host.hpp"
#include "tray/tray.hpp"

namespace tray = homvale::tray;
using homvale::AppError;
using homvale::Status;
using homvale::testing::MainLoopThread;
using homvale::testing::TrayHost;

namespace {

// Two pixels, red-green-blue-alpha: the item must publish them as ARGB.
const std::uint8_t kRgba[] = {1, 2, 3, 4, 255, 0, 0, 255};
const std::vector<unsigned char> kArgb = {4, 1, 2, 3, 255, 255, 0, 0};

// Polls pred every 10 ms, up to 3000 times, then calls it once more. The actions run on the main
// loop's thread, so a test can only wait for their effect.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 3000; ++i) {  // 30 s at most: a loaded machine's bus is slow, never this slow
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A TrayHost plays the panel and watcher on the session bus. The tray is built and destroyed on
// MainLoopThread, and log lines go to homvale.log in a temporary folder for the checks that read
// them.
class TrayItem : public ::testing::Test {
protected:
    void SetUp() override {
        homvale::log::LogSettings s;
        s.to_stdout = false;
        s.directory = logs.path();
        ASSERT_TRUE(homvale::log::init(s).ok());
        host = std::make_unique<TrayHost>();
    }
    void TearDown() override {
        // The tray is destroyed on the loop's thread, where it was built, and before the log shuts
        // down.
        loop.run([&] { tray_.reset(); });
        homvale::log::shutdown();
    }

    // Each action bumps its own counter. The folder action returns folder_result, which a test
    // sets before build() to make it fail.
    tray::TrayActions counting_actions() {
        tray::TrayActions a;
        a.show_main_window = [this] { ++shown; };
        a.open_sync_folder = [this]() -> Status {
            ++opened;
            return folder_result;
        };
        a.quit = [this] { ++quits; };
        return a;
    }

    // Builds the tray on the loop thread with a 2×1 icon, then waits for the host to see an item
    // from this process. A failing ASSERT inside the lambda only leaves the lambda, so a missing
    // item is reported by the exception instead.
    TrayHost::Item build(tray::TrayActions actions) {
        loop.run([&] {
            auto r = tray::build_tray(app, tray::TrayImage{2, 1, kRgba}, std::move(actions));
            ASSERT_TRUE(r.ok()) << r.error().message();
            tray_ = std::move(r).value();
        });
        auto item = host->wait_for_item(::getpid());
        if (!item) throw std::runtime_error("the tray item never registered");
        return *item;
    }

    // Returns the id of the top-level menu child with that label, read from a fresh layout; -1
    // when no child has it.
    int id_of(const TrayHost::Item& item, const std::string& label) {
        for (auto& c : host->menu_layout(item).children)
            if (c.props["label"] == label) return c.id;
        return -1;
    }

    std::string log_text() const { return homvale::testing::read_file(logs.path() / "homvale.log"); }

    homvale::testing::TempDir logs;
    homvale::testing::TestApp app;
    MainLoopThread loop;
    std::unique_ptr<TrayHost> host;
    std::unique_ptr<tray::Tray> tray_;
    std::atomic<int> shown{0}, opened{0}, quits{0};
    Status folder_result;
};

// Checks what a panel reads from the item: its bus name, Id, Status, the tooltip title, one 2×1
// pixmap in ARGB, and the menu's object path.
TEST_F(TrayItem, PublishesIdTooltipIconAndMenu) {
    auto item = build(counting_actions());
    EXPECT_EQ(item.bus_name, tray_->bus_name());
    EXPECT_EQ(host->property_text(item, "Id"), "main");
    EXPECT_EQ(host->property_text(item, "Status"), "Active");
    // A left click must reach us as Activate instead of opening the menu.
    EXPECT_EQ(host->property_text(item, "ItemIsMenu"), "false");
    EXPECT_EQ(host->tool_tip(item).title, "Homvale");
    auto pixmaps = host->icon_pixmaps(item);
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 2);
    EXPECT_EQ(pixmaps[0].height, 1);
    EXPECT_EQ(pixmaps[0].argb, kArgb);
    EXPECT_EQ(host->property_text(item, "Menu"), "/MenuBar");
}

// Four children at the top level: three enabled, labelled items without shortcut or type, and a
// separator in third place with no label. None has children of its own.
TEST_F(TrayItem, MenuHasTheThreeItemsAroundOneSeparator) {
    auto item = build(counting_actions());
    auto root = host->menu_layout(item);
    EXPECT_EQ(root.props["children-display"], "submenu");
    ASSERT_EQ(root.children.size(), 4u);
    const char* labels[] = {"Ouvrir Homvale", "Ouvrir le dossier du coffre", nullptr, "Quitter"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto& props = root.children[i].props;
        if (labels[i]) {
            EXPECT_EQ(props["label"], labels[i]);
            EXPECT_EQ(props["enabled"], "true");
            EXPECT_FALSE(props.count("shortcut"));
            EXPECT_FALSE(props.count("type"));
        } else {
            EXPECT_EQ(props["type"], "separator");
            EXPECT_FALSE(props.count("label"));
        }
        EXPECT_TRUE(root.children[i].children.empty());
    }
}

// Each menu item runs its action once. Hovering, the separator, the root id 0, SecondaryActivate
// and ContextMenu run nothing. Activate shows the window.
TEST_F(TrayItem, ClicksRunTheirAction) {
    auto item = build(counting_actions());
    auto root = host->menu_layout(item);
    host->menu_event(item, id_of(item, "Ouvrir Homvale"));
    EXPECT_TRUE(eventually([&] { return shown == 1; }));
    host->menu_event(item, id_of(item, "Ouvrir le dossier du coffre"));
    EXPECT_TRUE(eventually([&] { return opened == 1; }));
    host->menu_event(item, id_of(item, "Quitter"));
    EXPECT_TRUE(eventually([&] { return quits == 1; }));

    // Hovering, a click on the separator or on the menu itself do nothing.
    host->menu_event(item, id_of(item, "Quitter"), "hovered");
    host->menu_event(item, root.children[2].id);
    host->menu_event(item, 0);
    // A left click on the icon shows the window; middle and right clicks do not.
    host->call_item(item, "SecondaryActivate");
    host->call_item(item, "ContextMenu");
    // The token a panel passes before Activate; the window is shown once more and nothing else is
    // counted.
    host->provide_activation_token(item, "jeton-de-test");
    host->call_item(item, "Activate");
    EXPECT_TRUE(eventually([&] { return shown == 2; }));
    host->menu_layout(item);  // a round trip after the last call: everything before it has run
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);
    // None of the ignored events wrote a warning.
    EXPECT_EQ(log_text().find("WARN"), std::string::npos);
    // A panel naming an item that does not exist gets an error, not a crash.
    EXPECT_THROW(host->menu_event(item, 99), std::runtime_error);
}

// With no actions at all, Quitter falls back to the application handle, whose exit code becomes 0.
TEST_F(TrayItem, QuitWithoutItsOwnActionExitsWithZero) {
    auto item = build({});
    host->menu_event(item, id_of(item, "Quitter"));
    EXPECT_TRUE(eventually([&] { return app.exit_code() == 0; }));
}

// A failing folder action writes exactly this WARN line, with the tray's target and the error
// text, and runs no other action.
TEST_F(TrayItem, FolderThatCannotOpenWritesTheWarnLineOnly) {
    folder_result = AppError::other("Aucun dossier local choisi.");
    auto item = build(counting_actions());
    host->menu_event(item, id_of(item, "Ouvrir le dossier du coffre"));
    EXPECT_TRUE(eventually([&] {
        return log_text().find("[homvale_desktop_lib::tray][WARN] dossier local non ouvert : Aucun dossier local "
                               "choisi.\n") != std::string::npos;
    }));
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(quits, 0);
}

// An action that throws is caught: the ERROR line holds the exception's text, and the next click
// is still served.
TEST_F(TrayItem, ActionThatThrowsIsLoggedAndTheItemGoesOn) {
    auto actions = counting_actions();
    actions.open_sync_folder = []() -> Status { throw std::runtime_error("panne"); };
    auto item = build(std::move(actions));
    host->menu_event(item, id_of(item, "Ouvrir le dossier du coffre"));
    EXPECT_TRUE(eventually([&] {
        return log_text().find("[homvale_desktop_lib::tray][ERROR] menu de l'icône : panne\n") != std::string::npos;
    })) << log_text();
    host->menu_event(item, id_of(item, "Ouvrir Homvale"));
    EXPECT_TRUE(eventually([&] { return shown == 1; }));
}

// When the watcher restarts, the item registers again under the same bus name. Destroying the tray
// on the loop's thread takes the item off.
TEST_F(TrayItem, ComesBackWhenTheHostRestartsAndLeavesWhenDestroyed) {
    auto first = build(counting_actions());
    host.reset();
    host = std::make_unique<TrayHost>();
    auto again = host->wait_for_item(::getpid());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bus_name, first.bus_name);
    loop.run([&] { tray_.reset(); });
    EXPECT_TRUE(host->wait_for_no_item(::getpid()));
}

// The program's form: icon, window and exit come from the application handle.
class WindowApp : public homvale::testing::TestApp {
public:
    // Overrides show_main_window and default_window_icon, so build_tray(app) takes the icon and
    // the window from the handle.
    void show_main_window() override { ++shown; }
    std::optional<homvale::shell::IconImage> default_window_icon() const override { return icon; }
    std::optional<homvale::shell::IconImage> icon;
    std::atomic<int> shown{0};
};

TEST_F(TrayItem, ProgramTrayUsesTheApplicationHandle) {
    auto program = std::make_unique<WindowApp>();
    program->icon = homvale::shell::IconImage{2, 1, kRgba};
    loop.run([&] {
        auto st = tray::build_tray(*program);
        ASSERT_TRUE(st.ok()) << st.error().message();
        // A second build on the same handle fails while the first tray lives.
        EXPECT_FALSE(tray::build_tray(*program).ok()) << "there is one tray icon";
    });
    auto item = host->wait_for_item(::getpid());
    ASSERT_TRUE(item);
    EXPECT_EQ(host->icon_pixmaps(*item).at(0).argb, kArgb);
    host->call_item(*item, "Activate");
    host->menu_event(*item, id_of(*item, "Ouvrir Homvale"));
    // Activate and "Ouvrir Homvale" both reach show_main_window, hence the count of two.
    EXPECT_TRUE(eventually([&] { return program->shown == 2; }));

    // The folder of the application state: none chosen gives the warn line, a chosen one is opened.
    auto settings = homvale::config::settings_default();
    // Default settings choose no sync root, so the folder action logs the warn line until
    // sync_root is set below.
    auto state = std::make_shared<homvale::app::AppState>(settings, nullptr);
    program->state().manage(state);
    host->menu_event(*item, id_of(*item, "Ouvrir le dossier du coffre"));
    EXPECT_TRUE(eventually([&] {
        return log_text().find("dossier local non ouvert : Aucun dossier local choisi.") != std::string::npos;
    }));
    state->settings.lock()->sync_root = logs.path();
    host->menu_event(*item, id_of(*item, "Ouvrir le dossier du coffre"));
    EXPECT_TRUE(
        eventually([&] { return program->opened() == std::vector<std::string>{"file://" + logs.path().string()}; }));
    host->menu_event(*item, id_of(*item, "Quitter"));
    EXPECT_TRUE(eventually([&] { return program->exit_code() == 0; }));
    // The tray lives in the handle's state: it goes with the handle, on the loop's thread.
    loop.run([&] { program.reset(); });
    EXPECT_TRUE(host->wait_for_no_item(::getpid()));

    WindowApp no_icon;
    // A handle without a default window icon gets no tray.
    loop.run([&] { EXPECT_FALSE(tray::build_tray(no_icon).ok()); });
}

// A missing icon fails with a message pointing to the configuration file. A 2×2 size backed by
// only two pixels' bytes is refused as well.
TEST(TrayBuild, RefusesAMissingOrMisshapenIcon) {
    homvale::testing::TestApp app;
    auto none = tray::build_tray(app, std::nullopt, {});
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().message().find("fichier de configuration"), std::string::npos);
    auto bad = tray::build_tray(app, tray::TrayImage{2, 2, kRgba}, {});
    ASSERT_FALSE(bad.ok());
}

}  // namespace
