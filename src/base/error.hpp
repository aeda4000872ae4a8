// Error values: a message, an optional wrapped cause and an optional kind that
// callers test by identity. An empty Error means success.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessaline::base {

// An error kind is identified by the address of its tag, so every room can
// declare its own kinds (`inline constexpr ErrorKind kFoo{"foo"};`).
struct ErrorKind {
    const char* name;
};

// Kinds of system failures that callers recognise.
inline constexpr ErrorKind kNotExist{"not exist"};
inline constexpr ErrorKind kExist{"exist"};
inline constexpr ErrorKind kPermission{"permission"};
inline constexpr ErrorKind kClosed{"closed"};
inline constexpr ErrorKind kAddrInUse{"address in use"};
inline constexpr ErrorKind kTimeout{"timeout"};
inline constexpr ErrorKind kCanceled{"canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"deadline exceeded"};

class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string message, const ErrorKind* kind = nullptr);
    Error(std::string message, const ErrorKind& kind) : Error(std::move(message), &kind) {}

    // An error whose message is `message` and whose cause is `cause` (the
    // message normally already contains the cause's text, as "%w" does).
    static Error wrapping(std::string message, Error cause, const ErrorKind* kind = nullptr);

    explicit operator bool() const { return state_ != nullptr; }
    bool ok() const { return state_ == nullptr; }

    // The full message; empty for success.
    const std::string& message() const;
    // The wrapped cause, or an empty Error.
    Error cause() const;
    const ErrorKind* kind() const { return state_ ? state_->kind : nullptr; }

    // True when this error or any error it wraps has the given kind.
    bool is(const ErrorKind& kind) const;

private:
    struct State {
        std::string message;
        const ErrorKind* kind;
        std::shared_ptr<const State> cause;
    };
    explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
    std::shared_ptr<const State> state_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tessaline::base
