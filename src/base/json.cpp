#include "base/json.hpp"

namespace tessaline::base {

std::string escapeHTMLInJSON(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '<') out.append("\\u003c");
        else if (c == '>') out.append("\\u003e");
        else if (c == '&') out.append("\\u0026");
        else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
            out.append(in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            i += 2;
        } else out.push_back(c);
    }
    return out;
}

std::string encodeJSON(const Json& value, int indent) {
    return escapeHTMLInJSON(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string encodeJSON(const OrderedJson& value, int indent) {
    return escapeHTMLInJSON(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string jsonErrorText(const std::exception& e) {
    std::string_view what = e.what();
    if (const size_t tagEnd = what.find("] "); !what.empty() && what[0] == '[' && tagEnd != what.npos)
        what.remove_prefix(tagEnd + 2);
    return std::string(what);
}

}  // namespace tessaline::base
