#include "events/script.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "base/syserr.hpp"
#include "events/child_process.hpp"
#include "events/path_glob.hpp"

namespace tessaline::events {
namespace {

bool isBatchScript(std::string_view command) {
    const size_t lastSeparator = command.find_last_of("/\\");
    const std::string_view name =
        lastSeparator == std::string_view::npos ? command : command.substr(lastSeparator + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name.substr(dot);
    return base::equalFold(extension, ".bat") || base::equalFold(extension, ".cmd");
}

// Characters that the batch interpreter gives a meaning even inside quotes.
constexpr std::string_view kBatchUnsafe = "&|<>^%!\"\r\n();,=";

base::Error checkArgument(size_t index, std::string_view text, std::string_view value, bool batch) {
    if (value.starts_with('-') && !text.starts_with('-'))
        return base::errorf("argument %d would start with '-' after substitution", index);
    if (value.find('\0') != std::string_view::npos) return base::errorf("argument %d contains a NUL byte", index);
    if (batch && value.find_first_of(kBatchUnsafe) != std::string_view::npos)
        return base::errorf("argument %d contains characters unsafe for batch scripts", index);
    return {};
}

int64_t scriptTimeout(int64_t seconds) {
    if (seconds < 1) return kDefaultScriptTimeout;
    return std::min(seconds, kMaxScriptTimeout);
}

// The first kScriptErrorLimit bytes (never half a character) and "…" when
// there was more, with control characters turned into spaces so the text
// stays on one line.
std::string cleanFailureText(std::string_view text) {
    std::string out;
    if (text.size() > kScriptErrorLimit) {
        size_t cut = kScriptErrorLimit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        out.assign(text.substr(0, cut));
        out += "…";
    } else {
        out.assign(text);
    }
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    }
    return out;
}

}  // namespace

base::Result<std::string> absoluteCleanPath(std::string_view path) {
    if (path.starts_with('/')) return base::cleanAbsolutePath(path);
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return base::fail(base::sysError("getwd", errno));
        buf.resize(buf.size() * 2);
    }
    return base::cleanAbsolutePath(std::string(buf.data()) + "/" + std::string(path));
}

std::string substituteTemplate(std::string_view text, const Event& event) {
    const std::pair<std::string_view, std::string> placeholders[] = {
        {"{file}", pathBaseName(event.Path)},
        {"{path}", event.Path},
        {"{user}", event.User},
        {"{size}", std::to_string(event.Size)},
        {"{type}", event.Type},
        {"{dest}", event.Dest},
    };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('{', i);
        if (open == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        i = open;
        const auto placeholder = std::find_if(std::begin(placeholders), std::end(placeholders),
                                              [&](const auto& p) { return text.substr(i).starts_with(p.first); });
        if (placeholder == std::end(placeholders)) {
            out += '{';
            ++i;
        } else {
            out += placeholder->second;
            i += placeholder->first.size();
        }
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

base::Error executeScript(const base::ContextPtr& engine, const config::TriggerConfig& trigger, const Event& event,
                          const ScriptSettings& settings) {
    if (!settings.enabled) return base::Error("script triggers are disabled (enable with --enable-script-triggers)");
    const std::string& command = trigger.Action.Command;
    if (base::trimSpace(command).empty()) return base::Error("script command is empty");
    auto program = absoluteCleanPath(command);
    if (!program) return base::errorf("cannot resolve command path: %w", program.error());
    if (!settings.allowedCommands || !settings.allowedCommands->contains(*program))
        return base::errorf("command %q is not in the allowed-trigger-commands list", *program);

    const bool batch = isBatchScript(*program);
    std::vector<std::string> args;
    for (size_t i = 0; i < trigger.Action.Args.size(); ++i) {
        const std::string& text = trigger.Action.Args[i];
        std::string value = substituteTemplate(text, event);
        if (auto err = checkArgument(i, text, value, batch)) return err;
        args.push_back(std::move(value));
    }

    const int64_t timeout = scriptTimeout(trigger.Action.Timeout);
    const ProgramRun run = runProgram(*program, args, std::chrono::seconds(timeout), engine);
    if (!run.err) return {};
    if (run.timedOut) return base::errorf("script timed out after %ds", timeout);
    if (run.stopped) return base::Error("script stopped: trigger engine stopped");
    std::string_view detail = base::trimSpace(run.errors);
    if (detail.empty()) detail = run.err.message();
    return base::errorf("script failed: %s", cleanFailureText(detail));
}

}  // namespace tessaline::events
