#pragma once
// The invoke handler of the application's 32 named commands: name matching, argument readers
// that answer with the shell's plain-text refusals, at-once or spawned running, and the three
// reply forms (a value, an error object {code, message}, a plain-text refusal).
//
// Bodies live with their rooms and are listed in command_table.cpp; a name whose body is not
// built yet is not handled, and the shell answers "Command {} not found".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "shell/invoke.hpp"

namespace homvale::commands {

enum class Runs : std::uint8_t { AtOnce, Task };

// A command's body: reads its arguments first (a refusal ends it), runs, answers once.
using CommandBody = void (*)(shell::Invoke& call);

struct CommandEntry {
    std::string_view name;
    Runs runs;
    CommandBody body;  // nullptr until its room builds it
};

inline constexpr std::size_t kCommandCount = 32;

// The 32 commands in the order of their table.
std::span<const CommandEntry> command_table();

// Matches a name by its byte length, then byte for byte; none for any other name.
const CommandEntry* find_command(std::string_view name);

// Test builds only: the tests' support library defines these (tests/support/command_bodies.cpp);
// the shipped program has no way to put a body in place of the table's.
void register_command(std::string_view name, std::function<void(shell::Invoke&)> body);
void unregister_command(std::string_view name);

// The shell's invoke hook: true when it took the call.
bool command_dispatch(shell::Invoke& call);

// ---- helpers for bodies --------------------------------------------------------------------

// Argument readers: on failure they answer the call with the shell's refusal and return none.
std::optional<std::string> arg_string(shell::Invoke& call, std::string_view key);
std::optional<bool> arg_bool(shell::Invoke& call, std::string_view key);
// A missing key reads as null.
std::optional<std::optional<bool>> arg_bool_or_null(shell::Invoke& call, std::string_view key);
std::optional<nlohmann::json> arg_object(shell::Invoke& call, std::string_view key);

std::string missing_key_refusal(std::string_view command, std::string_view key);
std::string state_missing_refusal(std::string_view command);

// The registered shared state of type T; when it is missing, answers the refusal and returns null.
template <class T>
std::shared_ptr<T> state_arg(shell::Invoke& call) {
    auto s = call.app.state().try_get<T>();
    if (!s) call.reply.refuse(state_missing_refusal(call.command));
    return s;
}

// Answers with a value's JSON text, or with the error object.
void answer(shell::Invoke& call, const Result<std::string>& json_text);
// Answers null, or the error object.
void answer(shell::Invoke& call, const Status& status);

// Bodies of this room.
void get_session(shell::Invoke& call);
void list_spaces(shell::Invoke& call);

}  // namespace homvale::commands
