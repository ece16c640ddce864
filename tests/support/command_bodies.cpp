// Command bodies that tests put in place of the table's. Test builds only: the dispatcher reaches
// this table through a weak reference, which stays null in the shipped program.
#include <map>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/dispatch.hpp"

namespace homvale::commands {

namespace {

struct Replaced {
    std::shared_mutex mutex;
    std::map<std::string, std::function<void(shell::Invoke&)>, std::less<>> bodies;
};

Replaced& replaced() {
    static Replaced r;
    return r;
}

}  // namespace

std::function<void(shell::Invoke&)> replaced_body(std::string_view name) {
    std::shared_lock lock(replaced().mutex);
    auto it = replaced().bodies.find(name);
    return it != replaced().bodies.end() ? it->second : std::function<void(shell::Invoke&)>();
}

void register_command(std::string_view name, std::function<void(shell::Invoke&)> body) {
    if (!find_command(name)) throw std::logic_error(fmt::format("{} is not one of the commands", name));
    std::unique_lock lock(replaced().mutex);
    replaced().bodies.insert_or_assign(std::string(name), std::move(body));
}

void unregister_command(std::string_view name) {
    std::unique_lock lock(replaced().mutex);
    if (auto it = replaced().bodies.find(name); it != replaced().bodies.end()) replaced().bodies.erase(it);
}

}  // namespace homvale::commands
