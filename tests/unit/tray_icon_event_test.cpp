/*
 * Checks that the tray icon handler calls show_main_window only for a left-button click whose
 * state is Up; every other kind, button or state leaves it uncalled.
 */
#include <gtest/gtest.h>

#include "tray/tray.hpp"

namespace tray = homvale::tray;
using Kind = tray::TrayIconEvent::Kind;
using tray::ButtonState;
using tray::MouseButton;

TEST(TrayIconEvent, OnlyAReleasedLeftClickShowsTheWindow) {
    struct Case {
        tray::TrayIconEvent event;
        bool shows;
    } cases[] = {
        {{Kind::Click, MouseButton::Left, ButtonState::Up}, true},
        {{Kind::Click, MouseButton::Left, ButtonState::Down}, false},
        {{Kind::Click, MouseButton::Right, ButtonState::Up}, false},
        {{Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
        {{Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        {{Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
        {{Kind::Move, MouseButton::Left, ButtonState::Up}, false},
        {{Kind::Leave, MouseButton::Left, ButtonState::Up}, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh TrayActions with only show_main_window set, and counting calls
        // rather than keeping a flag also catches a handler that shows the window twice.
        int shown = 0;
        tray::TrayActions actions;
        actions.show_main_window = [&] { ++shown; };
        tray::on_tray_icon_event(actions, c.event);
        EXPECT_EQ(shown, c.shows ? 1 : 0) << int(c.event.kind) << "/" << int(c.event.button) << "/"
                                          << int(c.event.state);
    }
}
