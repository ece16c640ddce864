/*
 * Answers one call from the page exactly once. Every copy of a Reply shares one State holding the
 * command name, the sink and an answered flag. Send flips that flag with an atomic exchange, so
 * only the first answer from any copy or thread reaches the sink. If the last copy is dropped
 * unanswered, the State's destructor sends a refusal naming the command.
 */
#include "shell/reply.hpp"

#include <atomic>

#include <fmt/format.h>

namespace homvale::shell {

namespace {

// Text that is not UTF-8 (a path in an error) goes out with its bad bytes replaced, never as
// the JSON writer's exception.
template <class Json>
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct Reply::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    ~State() {
        if (!answered.exchange(true) && sink)
            sink(dump(nlohmann::json{{"err", fmt::format("command {} ended without an answer", command)}}));
    }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

void Reply::send(std::string envelope) const {
    // A default-constructed Reply has no state and answers nothing; exchange returns the earlier
    // flag, so any later answer is dropped.
    if (!state_ || state_->answered.exchange(true)) return;
    if (state_->sink) state_->sink(std::move(envelope));
}

void Reply::value_json(std::string_view json_text) const {
    if (!nlohmann::json::accept(json_text)) {
        // Never hand the page text that is not JSON; the reader says why.
        std::string why = "invalid JSON";
        // Parsing again serves only to catch the reader's message, since accept has already
        // refused this text.
        try {
            auto parsed = nlohmann::json::parse(json_text);
            (void)parsed;
        } catch (const std::exception& e) {
            why = e.what();
        }
        refuse(why);
        return;
    }
    std::string envelope;
    // The extra room covers the seven characters wrapped around the value.
    envelope.reserve(json_text.size() + 8);
    envelope += "{\"ok\":";
    envelope += json_text;
    envelope += '}';
    send(std::move(envelope));
}

void Reply::error(const AppError& e) const {
    nlohmann::ordered_json env;
    env["err"] = error::error_to_ipc(e);
    send(dump(env));
}

void Reply::refuse(std::string_view text) const { send(dump(nlohmann::json{{"err", std::string(text)}})); }

void Reply::value(const nlohmann::json& v) const { value_json(dump(v)); }
void Reply::value(const nlohmann::ordered_json& v) const { value_json(dump(v)); }

bool Reply::answered() const { return state_ && state_->answered.load(); }

const std::string& Reply::command() const {
    // A static empty name keeps the returned reference valid for a Reply without state.
    static const std::string none;
    return state_ ? state_->command : none;
}

}  // namespace homvale::shell
