// The protocol log of the FTP engine: session lines, commands and replies.
#pragma once

#include <string_view>

#include "base/format.hpp"

namespace tessaline::ftpserver {

class Logger {
public:
    virtual ~Logger() = default;
    virtual void Print(std::string_view sessionID, std::string_view message) = 0;
    virtual void PrintCommand(std::string_view sessionID, std::string_view command, std::string_view param) = 0;
    virtual void PrintResponse(std::string_view sessionID, int code, std::string_view message) = 0;

    template <typename... Args>
    void Printf(std::string_view sessionID, std::string_view fmt, const Args&... args) {
        Print(sessionID, base::format(fmt, args...));
    }
};

// Writes to the process log: "<id>  <text>", "<id> > PASS ****" (also for
// ACCT), "<id> > <command> <quoted parameter>" and "<id> < <code> <text>".
class StdLogger final : public Logger {
public:
    void Print(std::string_view sessionID, std::string_view message) override;
    void PrintCommand(std::string_view sessionID, std::string_view command, std::string_view param) override;
    void PrintResponse(std::string_view sessionID, int code, std::string_view message) override;
};

// Drops everything.
class DiscardLogger final : public Logger {
public:
    void Print(std::string_view, std::string_view) override {}
    void PrintCommand(std::string_view, std::string_view, std::string_view) override {}
    void PrintResponse(std::string_view, int, std::string_view) override {}
};

}  // namespace tessaline::ftpserver
