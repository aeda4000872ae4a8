// printf-style formatting with the verbs this system's messages use:
//   %v %s  plain form          %d  decimal        %q  quoted (see quote.hpp)
//   %t     true/false          %x %X hex           %f %g  floating point
//   %c     character           %w  an Error's message; errorf() also wraps it
//   %%     a percent sign
// Flags "-", "+", " ", "0", a width and a precision are honoured where they
// make sense. A missing argument prints "%!v(MISSING)".
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace tessaline::base {

class FormatArg {
public:
    enum class Type { String, Signed, Unsigned, Bool, Float, Err, Char };

    FormatArg(std::string_view s) : type_(Type::String), str_(s) {}
    FormatArg(const std::string& s) : type_(Type::String), str_(s) {}
    FormatArg(const char* s) : type_(Type::String), str_(s ? s : "") {}
    FormatArg(const std::filesystem::path& p) : type_(Type::String), str_(p.native()) {}
    FormatArg(bool b) : type_(Type::Bool), u_(b ? 1 : 0) {}
    FormatArg(char c) : type_(Type::Char), u_(static_cast<unsigned char>(c)) {}
    FormatArg(char32_t c) : type_(Type::Char), u_(c) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, char> && !std::same_as<T, bool>)
    FormatArg(T v) : type_(Type::Signed), i_(v) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char32_t>)
    FormatArg(T v) : type_(Type::Unsigned), u_(v) {}
    template <std::floating_point T>
    FormatArg(T v) : type_(Type::Float), f_(static_cast<double>(v)) {}
    FormatArg(const Error& e) : type_(Type::Err), err_(&e) {}

    Type type() const { return type_; }
    std::string_view str() const { return str_; }
    int64_t i() const { return i_; }
    uint64_t u() const { return u_; }
    double f() const { return f_; }
    const Error& err() const { return *err_; }

private:
    Type type_;
    std::string_view str_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double f_ = 0;
    const Error* err_ = nullptr;
};

// Formats into a string. When `wrapped` is given, it receives the argument
// consumed by the first %w.
std::string vformat(std::string_view fmt, std::span<const FormatArg> args, Error* wrapped = nullptr);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
    return vformat(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Like format, returning an Error; an argument consumed by %w becomes the
// error's cause, so kinds of the inner error stay visible through is().
template <typename... Args>
Error errorf(std::string_view fmt, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
    Error wrapped;
    std::string msg = vformat(fmt, std::span<const FormatArg>(list, sizeof...(Args)), &wrapped);
    if (wrapped) return Error::wrapping(std::move(msg), std::move(wrapped));
    return Error(std::move(msg));
}

// The same with a kind of its own.
template <typename... Args>
Error errorfKind(const ErrorKind& kind, std::string_view fmt, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
    Error wrapped;
    std::string msg = vformat(fmt, std::span<const FormatArg>(list, sizeof...(Args)), &wrapped);
    return Error::wrapping(std::move(msg), std::move(wrapped), &kind);
}

}  // namespace tessaline::base
