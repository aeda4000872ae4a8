#include "base/error.hpp"

namespace tessaline::base {

Error::Error(std::string message, const ErrorKind* kind)
    : state_(std::make_shared<const State>(State{std::move(message), kind, nullptr})) {}

Error Error::wrapping(std::string message, Error cause, const ErrorKind* kind) {
    return Error(std::make_shared<const State>(State{std::move(message), kind, std::move(cause.state_)}));
}

const std::string& Error::message() const {
    static const std::string empty;
    return state_ ? state_->message : empty;
}

Error Error::cause() const { return state_ ? Error(state_->cause) : Error(); }

bool Error::is(const ErrorKind& kind) const {
    for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
        if (s->kind == &kind) return true;
    }
    return false;
}

}  // namespace tessaline::base
