#pragma once
// An exception must never cross the C frames of GTK, WebKit or GLib: it would end the program.
// A callback's body runs inside guard_callback; a throw is logged and the callback gives its
// fallback instead (a refused request, an ignored decision, FALSE).

#include <exception>
#include <string_view>
#include <utility>

#include "shell/plugins/log.hpp"

namespace homvale::shell {

template <class F, class Fallback>
auto guard_callback(std::string_view what, F&& body, Fallback&& fallback) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        log::logf(log::Level::Error, log::kShell, "{} : {}", what, e.what());
    } catch (...) {
        log::logf(log::Level::Error, log::kShell, "{} : exception inconnue", what);
    }
    return fallback();
}

template <class F>
void guard_callback(std::string_view what, F&& body) noexcept {
    guard_callback(what, std::forward<F>(body), [] {});
}

}  // namespace homvale::shell
