#pragma once

#include "shell/gtk_shell.hpp"

namespace homvale::lib {

// The window-event hook: a close request hides the window instead; the program lives on.
void on_window_event(shell::Window& window, shell::WindowEvent& event);

}  // namespace homvale::lib
