// UTF-8 decoding with the usual replacement rule: an invalid or truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF decodes as
// U+FFFD with a width of one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaline::base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t rune;
    size_t width;  // bytes consumed; 0 only at the end of the text
};

Decoded decode(std::string_view s, size_t pos = 0);
bool valid(std::string_view s);
size_t runeCount(std::string_view s);
// The first n characters of s.
std::string_view prefixRunes(std::string_view s, size_t n);
// Appends the encoding of r (U+FFFD for surrogates and values out of range).
void appendRune(std::string& out, char32_t r);
// Replaces every invalid sequence by U+FFFD.
std::string sanitize(std::string_view s);

// Printable in the sense of the Unicode categories L, M, N, P, S plus the
// ASCII space: what quoting keeps as it is.
bool isPrint(char32_t r);
// Unicode white space (the characters trimming removes).
bool isSpace(char32_t r);

}  // namespace tessaline::base::utf8
