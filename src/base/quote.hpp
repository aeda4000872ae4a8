// Double-quoted text with escapes, the form "%q" prints: \" and \\, the C
// escapes \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes that
// are not valid UTF-8, \uNNNN / \UNNNNNNNN for other non-printable characters;
// printable Unicode is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace tessaline::base {

std::string quote(std::string_view s);
// A single character in single quotes, escaped the same way.
std::string quoteRune(char32_t r);

}  // namespace tessaline::base
