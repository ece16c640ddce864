/*
 * Keeps the program running on a window close by hiding the window instead.
 */
#include "lib/window_events.hpp"

namespace homvale::lib {

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    event.prevent_close();
    (void)window.hide();
}

}  // namespace homvale::lib
