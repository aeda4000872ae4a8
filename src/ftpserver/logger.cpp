#include "ftpserver/logger.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"

namespace tessaline::ftpserver {

void StdLogger::Print(std::string_view sessionID, std::string_view message) {
    base::logf("%s  %s", sessionID, message);
}

void StdLogger::PrintCommand(std::string_view sessionID, std::string_view command, std::string_view param) {
    const std::string upper = base::toUpper(command);
    if (upper == "PASS" || upper == "ACCT") {
        base::logf("%s > %s ****", sessionID, upper);
        return;
    }
    base::logf("%s > %s %q", sessionID, command, param);
}

void StdLogger::PrintResponse(std::string_view sessionID, int code, std::string_view message) {
    base::logf("%s < %d %s", sessionID, code, message);
}

}  // namespace tessaline::ftpserver
