#include "audit/record.hpp"

#include <limits>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace tessaline::audit {
namespace {

void appendString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    auto plain = [](unsigned char c) {
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    };
    size_t i = 0;
    while (i < s.size()) {
        // Copy a run of characters that need no escaping in one go.
        size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.substr(i, run - i));
        i = run;
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const base::utf8::Decoded d = base::utf8::decode(s, i);
            if (d.rune == base::utf8::kReplacement && d.width == 1) out.append("\xEF\xBF\xBD");
            else if (d.rune == 0x2028) out.append("\\u2028");
            else if (d.rune == 0x2029) out.append("\\u2029");
            else out.append(s.substr(i, d.width));
            i += d.width;
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '<': out.append("\\u003c"); break;
            case '>': out.append("\\u003e"); break;
            case '&': out.append("\\u0026"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void appendKey(std::string& out, std::string_view key) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
}

void appendOptional(std::string& out, std::string_view key, const std::string& value) {
    if (value.empty()) return;
    appendKey(out, key);
    appendString(out, value);
}

using Json = base::Json;

struct TextKey {
    std::string_view name;
    std::string Record::*field;
};

constexpr TextKey kTextKeys[] = {
    {"type", &Record::Type},       {"outcome", &Record::Outcome}, {"actor", &Record::Actor},
    {"protocol", &Record::Protocol}, {"ip", &Record::IP},         {"session", &Record::Session},
    {"path", &Record::Path},       {"dest", &Record::Dest},       {"error", &Record::Error},
    {"detail", &Record::Detail},   {"host", &Record::Host},       {"prev", &Record::Prev},
    {"hash", &Record::Hash},
};

base::Error decodeField(Record& r, const std::string& key, const Json& value) {
    if (key == "seq") {
        if (!value.is_number_unsigned()) return base::errorf("%q is not an unsigned integer", "seq");
        r.Seq = value.get<uint64_t>();
        return {};
    }
    if (key == "ts") {
        std::optional<base::TimePoint> t;
        if (value.is_string()) t = base::parseRFC3339(value.get_ref<const std::string&>());
        if (!t) return base::errorf("%q is not an RFC 3339 time", "ts");
        r.Time = *t;
        return {};
    }
    if (key == "size") {
        const bool fits = value.is_number_integer() &&
                          (!value.is_number_unsigned() ||
                           value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
        if (!fits) return base::errorf("%q is not a 64-bit integer", "size");
        r.Size = value.get<int64_t>();
        return {};
    }
    for (const TextKey& k : kTextKeys) {
        if (key != k.name) continue;
        if (!value.is_string()) return base::errorf("%q is not a string", key);
        r.*k.field = value.get<std::string>();
        return {};
    }
    return base::errorf("unknown key %q", key);
}

}  // namespace

std::string EncodeRecord(const Record& r) {
    std::string out;
    out.reserve(256 + r.Path.size() + r.Dest.size() + r.Detail.size() + r.Error.size());
    out.append("{\"seq\":");
    out.append(std::to_string(r.Seq));
    appendKey(out, "ts");
    appendString(out, base::formatRFC3339Nano(r.Time));
    appendKey(out, "type");
    appendString(out, r.Type);
    appendKey(out, "outcome");
    appendString(out, r.Outcome);
    appendOptional(out, "actor", r.Actor);
    appendOptional(out, "protocol", r.Protocol);
    appendOptional(out, "ip", r.IP);
    appendOptional(out, "session", r.Session);
    appendOptional(out, "path", r.Path);
    appendOptional(out, "dest", r.Dest);
    if (r.Size != 0) {
        appendKey(out, "size");
        out.append(std::to_string(r.Size));
    }
    appendOptional(out, "error", r.Error);
    appendOptional(out, "detail", r.Detail);
    appendOptional(out, "host", r.Host);
    appendKey(out, "prev");
    appendString(out, r.Prev);
    appendKey(out, "hash");
    appendString(out, r.Hash);
    out.push_back('}');
    return out;
}

std::string RecordHash(const Record& r) {
    Record unhashed = r;
    unhashed.Hash.clear();
    return base::hexEncode(base::sha256(EncodeRecord(unhashed)));
}

base::Result<Record> DecodeRecord(std::string_view line) {
    Json doc;
    try {
        doc = Json::parse(line);
    } catch (const Json::exception& e) {
        return base::fail(base::Error(base::jsonErrorText(e)));
    }
    if (!doc.is_object()) return base::fail(base::Error("a record must be a JSON object"));
    Record r;
    for (const auto& [key, value] : doc.items()) {
        if (base::Error err = decodeField(r, key, value)) return base::fail(err);
    }
    return r;
}

}  // namespace tessaline::audit
