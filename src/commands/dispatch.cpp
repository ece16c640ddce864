/*
 * Routes a shell invoke to the body listed for its command name. find_command first narrows the
 * candidates by byte length, using a table built once from command_table(), then compares the
 * bytes. command_dispatch prefers a body put in place by the tests when the weak replaced_body is
 * linked, refuses arguments nested too deeply, then runs the body at once or in a spawned task. In
 * both cases the body runs through run_body, which turns an escaped std::exception into a logged
 * plain-text refusal. Bodies read their arguments with the arg_* readers and reply through the
 * answer overloads; a reader that fails has already answered, so the body only returns.
 */
#include "commands/dispatch.hpp"

#include <array>

#include <fmt/format.h>

#include "shell/json_depth.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::commands {

namespace {

// Names by byte length; only 8 to 20 can match, and no command is 14 or 19 bytes long.
const std::array<std::vector<std::string_view>, 21>& names_by_length() {
    // A function-local static, so the table is built on the first call only. Each name is filed
    // under its byte length, and names of the same length keep the command table's order.
    static const auto table = [] {
        std::array<std::vector<std::string_view>, 21> t;
        for (auto& e : command_table()) t[e.name.size()].push_back(e.name);
        return t;
    }();
    return table;
}

// Describes the received value for type_refusal. Scalars carry their dumped text; a string's dump
// already has its quotes, so it gets no backticks. Containers are named only by their kind.
// Example: the integer 5 gives "integer `5`", and an array gives "sequence".
std::string json_kind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.dump());
        case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// Example: key "path", a command "x", the value 3 and expected "a string" give: invalid args
// `path` for command `x`: invalid type: integer `3`, expected a string.
std::string type_refusal(std::string_view command, std::string_view key, const nlohmann::json& v,
                         std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command, json_kind(v),
                       expected);
}

// Runs a body at the command boundary: a programming error ends the call with its text.
void run_body(const std::function<void(shell::Invoke&)>& body, shell::Invoke& call) {
    // Only exceptions derived from std::exception are caught here; anything else propagates. The
    // text is logged as "command : what" before it is sent as the refusal.
    try {
        body(call);
    } catch (const std::exception& e) {
        log::error(log::kCommands, fmt::format("{} : {}", call.command, e.what()));
        call.reply.refuse(e.what());
    }
}

}  // namespace

// The body a test put in place of the table's, or an empty function. Defined only by the tests'
// support library: in the shipped program the weak reference stays null.
[[gnu::weak]] std::function<void(shell::Invoke&)> replaced_body(std::string_view name);

// Lengths outside 8..20 return before the 21-slot table is indexed. The matching view comes from
// the length table. Its entry is then found by comparing data pointers, because both views point
// at the same characters of the entry's name.
const CommandEntry* find_command(std::string_view name) {
    if (name.size() < 8 || name.size() > 20) return nullptr;
    for (auto candidate : names_by_length()[name.size()]) {
        if (candidate == name) {
            for (auto& e : command_table())
                if (e.name.data() == candidate.data()) return &e;
        }
    }
    return nullptr;
}

// Returning false leaves the call to the shell: an unknown name, or a known name with no body.
// True means this function took the call and answered it, or will answer it from the task.
bool command_dispatch(shell::Invoke& call) {
    const CommandEntry* entry = find_command(call.command);
    if (!entry) return false;
    std::function<void(shell::Invoke&)> body;
    // replaced_body is a weak declaration, so its address is null unless the tests' support
    // library defines it. An empty function from it falls back to the table's body.
    if (replaced_body) body = replaced_body(entry->name);
    if (!body && entry->body) body = entry->body;
    if (!body) return false;  // not built yet: the shell's "Command {} not found"
    // Arguments are copied into tasks and read into records recursively: a nesting without
    // bound is refused before either.
    if (!shell::json_within_depth(call.args)) {
        call.reply.refuse(shell::args_too_deep(call.command));
        return true;
    }
    // AtOnce bodies run on the caller's thread before command_dispatch returns.
    if (entry->runs == Runs::AtOnce) {
        run_body(body, call);
        return true;
    }
    // Nobody waits for, cancels or limits the task; it answers when its body ends.
    call.app.spawn([body = std::move(body), call]() mutable { run_body(body, call); });
    return true;
}

// Example: command x and key path give "command x missing required key path". Unlike the type
// refusal, it uses no backticks.
std::string missing_key_refusal(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string state_missing_refusal(std::string_view command) {
    return fmt::format("state not managed for field `state` on command `{}`: the application state is not registered yet",
                       command);
}

// A missing key and a value of the wrong type give different refusals. On success the string is
// copied out of the arguments.
std::optional<std::string> arg_string(shell::Invoke& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        call.reply.refuse(missing_key_refusal(call.command, key));
        return std::nullopt;
    }
    if (!it->is_string()) {
        call.reply.refuse(type_refusal(call.command, key, *it, "a string"));
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<bool> arg_bool(shell::Invoke& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        call.reply.refuse(missing_key_refusal(call.command, key));
        return std::nullopt;
    }
    if (!it->is_boolean()) {
        call.reply.refuse(type_refusal(call.command, key, *it, "a boolean"));
        return std::nullopt;
    }
    return it->get<bool>();
}

// There are three outcomes. The outer optional is empty after a refusal. It holds an empty inner
// optional for a missing key or JSON null. It holds the boolean otherwise. Callers must test the
// outer optional first.
std::optional<std::optional<bool>> arg_bool_or_null(shell::Invoke& call, std::string_view key) {
    auto it = call.args.find(key);
    std::optional<std::optional<bool>> out;
    if (it == call.args.end() || it->is_null()) {
        out.emplace();
    } else if (it->is_boolean()) {
        out.emplace(it->get<bool>());
    } else {
        call.reply.refuse(type_refusal(call.command, key, *it, "a boolean or null"));
    }
    return out;
}

// Returns a copy of the whole object, so the body does not depend on call.args afterwards.
std::optional<nlohmann::json> arg_object(shell::Invoke& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        call.reply.refuse(missing_key_refusal(call.command, key));
        return std::nullopt;
    }
    if (!it->is_object()) {
        call.reply.refuse(type_refusal(call.command, key, *it, "a map"));
        return std::nullopt;
    }
    return *it;
}

// The text is sent as JSON that is already serialised. A failed result is sent as the error
// object.
void answer(shell::Invoke& call, const Result<std::string>& json_text) {
    if (json_text) call.reply.value_json(*json_text);
    else call.reply.error(json_text.error());
}

void answer(shell::Invoke& call, const Status& status) {
    if (status) call.reply.null();
    else call.reply.error(status.error());
}

}  // namespace homvale::commands
