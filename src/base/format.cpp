#include "base/format.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace tessaline::base {
namespace {

struct Directive {
    bool minus = false, plus = false, space = false, zero = false, sharp = false;
    int width = -1;
    int precision = -1;
};

void pad(std::string& out, std::string_view body, const Directive& sp, bool numeric) {
    const int len = static_cast<int>(utf8::runeCount(body));
    if (sp.width <= len) {
        out.append(body);
        return;
    }
    const size_t fill = static_cast<size_t>(sp.width - len);
    if (sp.minus) {
        out.append(body);
        out.append(fill, ' ');
    } else if (sp.zero && numeric) {
        // Zeros go after a sign.
        size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        out.append(body.substr(0, signLen));
        out.append(fill, '0');
        out.append(body.substr(signLen));
    } else {
        out.append(fill, ' ');
        out.append(body);
    }
}

std::string integerText(const FormatArg& a, int base, bool upper, const Directive& sp) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (a.type() == FormatArg::Type::Signed) {
        negative = a.i() < 0;
        magnitude = negative ? (~static_cast<uint64_t>(a.i()) + 1) : static_cast<uint64_t>(a.i());
    } else {
        magnitude = a.u();
    }
    char buf[72];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, base);
    std::string digits(buf, end);
    if (upper)
        for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string zeros;
    if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
        zeros.assign(static_cast<size_t>(sp.precision) - digits.size(), '0');
    std::string prefix = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    if (sp.sharp && base == 16) prefix += upper ? "0X" : "0x";
    return prefix + zeros + digits;
}

std::string hexOfBytes(std::string_view s, bool upper) {
    std::string out = hexEncode(s);
    if (upper)
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Shortest representation that reads back to the same double, in the form
// %v uses: exponent notation only for very large or small magnitudes.
std::string shortestFloat(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-Inf" : "+Inf";
    char buf[64];
    const double mag = std::fabs(f);
    auto fmt = (mag != 0 && (mag < 1e-4 || mag >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, fmt);
    std::string s(buf, end);
    // Exponents are written with at least two digits: 1e-05, 1e+21.
    if (auto e = s.find('e'); e != std::string::npos) {
        std::string_view exponent = std::string_view(s).substr(e + 1);
        char sign = '+';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
            sign = exponent[0];
            exponent.remove_prefix(1);
        }
        s = s.substr(0, e) + "e" + sign + (exponent.size() < 2 ? "0" : "") + std::string(exponent);
    }
    return s;
}

std::string floatText(double f, char verb, const Directive& sp) {
    if (verb == 'v' || (verb == 'g' && sp.precision < 0)) {
        std::string out = sp.plus && f >= 0 ? "+" : "";
        out += shortestFloat(f);
        return out;
    }
    char fmt[16];
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.plus ? "+" : "", sp.precision < 0 ? 6 : sp.precision, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, f);
    return buf;
}

std::string plainText(const FormatArg& a) {
    switch (a.type()) {
        case FormatArg::Type::String: return std::string(a.str());
        case FormatArg::Type::Signed: return std::to_string(a.i());
        case FormatArg::Type::Unsigned: return std::to_string(a.u());
        case FormatArg::Type::Bool: return a.u() ? "true" : "false";
        case FormatArg::Type::Float: return shortestFloat(a.f());
        case FormatArg::Type::Err: return a.err() ? a.err().message() : "<nil>";
        case FormatArg::Type::Char: {
            std::string s;
            utf8::appendRune(s, static_cast<char32_t>(a.u()));
            return s;
        }
    }
    return {};
}

std::string badVerb(char verb, const FormatArg& a) { return std::string("%!") + verb + "(" + plainText(a) + ")"; }

}  // namespace

std::string vformat(std::string_view fmt, std::span<const FormatArg> args, Error* wrapped) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (++i >= fmt.size()) {
            out.append("%!(NOVERB)");
            break;
        }
        Directive sp;
        for (; i < fmt.size(); ++i) {
            char f = fmt[i];
            if (f == '-') sp.minus = true;
            else if (f == '+') sp.plus = true;
            else if (f == ' ') sp.space = true;
            else if (f == '0') sp.zero = true;
            else if (f == '#') sp.sharp = true;
            else break;
        }
        auto readNumber = [&](int& dst) {
            if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                dst = 0;
                while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') dst = dst * 10 + (fmt[i++] - '0');
            }
        };
        readNumber(sp.width);
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            sp.precision = 0;
            readNumber(sp.precision);
        }
        if (i >= fmt.size()) {
            out.append("%!(NOVERB)");
            break;
        }
        const char verb = fmt[i];
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        if (next >= args.size()) {
            out.append("%!").push_back(verb);
            out.append("(MISSING)");
            continue;
        }
        const FormatArg& a = args[next++];
        using T = FormatArg::Type;
        const bool isInt = a.type() == T::Signed || a.type() == T::Unsigned;
        switch (verb) {
            case 'v':
            case 's':
                if (a.type() == T::Float) pad(out, floatText(a.f(), 'v', sp), sp, true);
                else if (isInt && verb == 'v') pad(out, integerText(a, 10, false, sp), sp, true);
                else {
                    std::string s = plainText(a);
                    if (sp.precision >= 0) s = std::string(utf8::prefixRunes(s, static_cast<size_t>(sp.precision)));
                    pad(out, s, sp, false);
                }
                break;
            case 'w':
                if (a.type() == T::Err && wrapped && !*wrapped) *wrapped = a.err();
                pad(out, plainText(a), sp, false);
                break;
            case 'd':
                if (isInt) pad(out, integerText(a, 10, false, sp), sp, true);
                else if (a.type() == T::Bool || a.type() == T::Char) pad(out, std::to_string(a.u()), sp, true);
                else out.append(badVerb(verb, a));
                break;
            case 'x':
            case 'X':
                if (isInt || a.type() == T::Char) pad(out, integerText(a, 16, verb == 'X', sp), sp, true);
                else if (a.type() == T::String) pad(out, hexOfBytes(a.str(), verb == 'X'), sp, false);
                else out.append(badVerb(verb, a));
                break;
            case 'q':
                if (a.type() == T::String || a.type() == T::Err) pad(out, quote(plainText(a)), sp, false);
                else if (a.type() == T::Char) pad(out, quoteRune(static_cast<char32_t>(a.u())), sp, false);
                else out.append(badVerb(verb, a));
                break;
            case 't':
                if (a.type() == T::Bool) pad(out, plainText(a), sp, false);
                else out.append(badVerb(verb, a));
                break;
            case 'c':
                if (isInt || a.type() == T::Char) {
                    std::string s;
                    utf8::appendRune(s, static_cast<char32_t>(a.type() == T::Signed ? static_cast<uint64_t>(a.i()) : a.u()));
                    pad(out, s, sp, false);
                } else {
                    out.append(badVerb(verb, a));
                }
                break;
            case 'f':
            case 'g':
            case 'e':
                if (a.type() == T::Float) pad(out, floatText(a.f(), verb, sp), sp, true);
                else if (isInt) pad(out, floatText(a.type() == T::Signed ? static_cast<double>(a.i()) : static_cast<double>(a.u()), verb, sp), sp, true);
                else out.append(badVerb(verb, a));
                break;
            default:
                out.append(badVerb(verb, a));
        }
    }
    return out;
}

}  // namespace tessaline::base
