#include "base/quote.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace tessaline::base {
namespace {

const char* kHex = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, char quoteChar) {
    if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(r));
        return;
    }
    if (utf8::isPrint(r)) {
        utf8::appendRune(out, r);
        return;
    }
    switch (r) {
        case '\a': out.append("\\a"); return;
        case '\b': out.append("\\b"); return;
        case '\f': out.append("\\f"); return;
        case '\n': out.append("\\n"); return;
        case '\r': out.append("\\r"); return;
        case '\t': out.append("\\t"); return;
        case '\v': out.append("\\v"); return;
        default: break;
    }
    if (r < ' ' || r == 0x7F) {
        out.append("\\x");
        appendHex(out, r, 2);
    } else if (r < 0x10000) {
        out.append("\\u");
        appendHex(out, r, 4);
    } else {
        out.append("\\U");
        appendHex(out, r, 8);
    }
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        auto d = utf8::decode(s, i);
        if (d.width == 1 && d.rune == utf8::kReplacement) {
            out.append("\\x");
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
        } else {
            appendEscapedRune(out, d.rune, '"');
        }
        i += d.width;
    }
    out.push_back('"');
    return out;
}

std::string quoteRune(char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kReplacement;
    std::string out = "'";
    appendEscapedRune(out, r, '\'');
    out.push_back('\'');
    return out;
}

}  // namespace tessaline::base
