// JSON helpers over nlohmann/json. `Json` keeps object keys sorted (maps);
// `OrderedJson` keeps insertion order (records with a fixed key order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

// Reads `key` of the JSON object `j` into `out` when the key is present and
// not null; otherwise `out` keeps what it holds. A `j` that is not an object,
// or a value of the wrong type, throws nlohmann's type_error.
template <typename J, typename T>
void readMember(const J& j, std::string_view key, T& out) {
    const auto& members = j.template get_ref<const typename J::object_t&>();
    const auto it = members.find(std::string(key));
    if (it != members.end() && !it->second.is_null()) it->second.get_to(out);
}

}  // namespace tessaline::base
