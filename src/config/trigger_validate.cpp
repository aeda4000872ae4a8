#include "config/trigger_validate.hpp"

#include <algorithm>
#include <string>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "config/webhook_url.hpp"

namespace tessaline::config {
namespace {

const base::Error kBadPattern("syntax error in pattern");

bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool validTriggerName(std::string_view name) {
    if (name.empty() || name.size() > 64 || !isNameStart(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return isNameStart(c) || c == '.' || c == '_' || c == '-'; });
}

// Reads one possibly escaped character of a class at `i`; false when the
// class ends there or the character may not appear unescaped.
bool readClassChar(std::string_view p, size_t& i) {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
        ++i;
        if (i >= p.size()) return false;
    }
    ++i;
    return true;
}

}  // namespace

base::Error checkPathGlob(std::string_view p) {
    size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return kBadPattern;
            i += 2;
        } else if (c == '[') {
            ++i;
            if (i < p.size() && p[i] == '^') ++i;
            bool first = true;
            while (true) {
                if (i >= p.size()) return kBadPattern;
                if (p[i] == ']' && !first) {
                    ++i;
                    break;
                }
                if (!readClassChar(p, i)) return kBadPattern;
                if (i < p.size() && p[i] == '-') {
                    ++i;
                    if (!readClassChar(p, i)) return kBadPattern;
                }
                first = false;
            }
        } else {
            ++i;
        }
    }
    return {};
}

base::Error ValidateTrigger(const TriggerConfig& t) {
    if (!validTriggerName(t.Name))
        return base::Error(base::format(
            "invalid trigger name %q: use 1-64 chars of letters, digits, '.', '_', '-'", t.Name));
    if (t.Events.empty()) return base::Error("trigger must list at least one event");
    if (t.Conditions && !t.Conditions->PathGlob.empty()) {
        std::string glob = t.Conditions->PathGlob;
        std::replace(glob.begin(), glob.end(), '\\', '/');
        if (auto err = checkPathGlob(glob)) return base::errorf("invalid path-glob: %w", err);
    }
    if (t.Action.Timeout < 0 || t.Action.Timeout > kMaxTriggerTimeout)
        return base::errorf("timeout must be between 0 and %d seconds", kMaxTriggerTimeout);
    if (t.Action.Retry < 0 || t.Action.Retry > kMaxTriggerRetry)
        return base::errorf("retry must be between 0 and %d", kMaxTriggerRetry);
    if (t.Action.Type == "script") {
        if (base::trimSpace(t.Action.Command).empty()) return base::Error("script command is empty");
    } else if (t.Action.Type == "webhook") {
        if (auto err = validateWebhookURL(t.Action.URL, t.LocalNetwork)) return err;
        const std::string method = base::toUpper(t.Action.Method);
        if (!method.empty() && method != "GET" && method != "PUT" && method != "POST" && method != "PATCH")
            return base::errorf("unsupported webhook method %q", t.Action.Method);
        for (const auto& [name, value] : t.Action.Headers) {
            if (base::equalFold(name, "Host") || base::equalFold(name, "Content-Length") ||
                base::equalFold(name, "Transfer-Encoding"))
                return base::errorf("header %q cannot be overridden", name);
        }
    } else {
        return base::errorf("unknown action type %q (want webhook or script)", t.Action.Type);
    }
    return {};
}

}  // namespace tessaline::config
