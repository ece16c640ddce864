#pragma once
// The one-shot answer channel of a call from the page. Exactly one answer goes back: a value,
// an error object {code, message}, or a plain-text refusal of the shell. Copies share the
// channel; any thread may answer. A call whose last copy goes unanswered is refused, so that
// no promise of the page waits for ever.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace homvale::shell {

class Reply {
public:
    // Receives the envelope text {"ok": value} or {"err": value}, once.
    using Sink = std::function<void(std::string envelope)>;

    Reply() = default;
    Reply(std::string command, Sink sink);

    // `json_text` is the value's JSON text; text that is not JSON is refused with the reader's error.
    void value_json(std::string_view json_text) const;
    // Text that is not UTF-8 in `v` goes out with each bad sequence replaced by U+FFFD.
    void value(const nlohmann::json& v) const;
    void value(const nlohmann::ordered_json& v) const;
    void null() const { value_json("null"); }
    void error(const AppError& e) const;
    void refuse(std::string_view text) const;

    bool answered() const;
    const std::string& command() const;

private:
    struct State;
    void send(std::string envelope) const;
    std::shared_ptr<State> state_;
};

}  // namespace homvale::shell
