// JSON helpers over nlohmann/json. `Json` keeps object keys sorted (maps);
// `OrderedJson` keeps insertion order (records with a fixed key order).
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/format.hpp"

namespace tessaline::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Escapes "<", ">", "&", U+2028 and U+2029 in encoded JSON as \u003c, \u003e,
// \u0026, \u2028 and \u2029. Safe on whole documents: outside strings JSON
// text never holds these characters.
std::string escapeHTMLInJSON(std::string_view encoded);

// Encodes compactly (indent < 0) or with `indent` spaces per level, invalid
// UTF-8 replaced by U+FFFD, with the HTML escaping above.
std::string encodeJSON(const Json& value, int indent = -1);
std::string encodeJSON(const OrderedJson& value, int indent = -1);

// The message of a JSON library error without the library's
// "[json.exception.parse_error.101] " tag.
std::string jsonErrorText(const std::exception& e);

// Reads `key` of the JSON object `j` into `out` when the key is present and
// not null; otherwise `out` keeps what it holds. A `j` that is not an object,
// or a value of the wrong type, throws nlohmann's type_error; so does a
// number read into an integer that is not a whole number in its range (the
// library would round or wrap it).
template <typename J, typename T>
void readMember(const J& j, std::string_view key, T& out) {
    const auto& members = j.template get_ref<const typename J::object_t&>();
    const auto it = members.find(std::string(key));
    if (it == members.end() || it->second.is_null()) return;
    const J& value = it->second;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        bool fits = false;
        if (value.is_number_unsigned()) {
            fits = value.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
        } else if (value.is_number_integer()) {
            const int64_t v = value.template get<int64_t>();
            fits = std::cmp_greater_equal(v, std::numeric_limits<T>::min()) &&
                   std::cmp_less_equal(v, std::numeric_limits<T>::max());
        }
        if (!fits && value.is_number())
            throw J::type_error::create(302, format("%s must be a whole number", key), &value);
    }
    value.get_to(out);
}

}  // namespace tessaline::base
