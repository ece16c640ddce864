#pragma once
// A call of one of the application's own commands, as the shell hands it to the invoke handler.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/reply.hpp"

namespace homvale::shell {

struct Invoke {
    AppHandle& app;
    std::string command;
    nlohmann::json args;  // an object
    Reply reply;
};

// Returns whether it took the call; a call not taken is answered "Command {} not found".
using InvokeHandler = std::function<bool(Invoke&)>;

}  // namespace homvale::shell
