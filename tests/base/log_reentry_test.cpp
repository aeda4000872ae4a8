// Outputs of the process logger that log while they are being written to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tessaline::base {
namespace {

// Answers a "ping" line with "pong", and a "pong" line with "pong seen", on
// the given logger.
class ReplyingOutput final : public LogOutput {
public:
    explicit ReplyingOutput(Logger& logger) : logger_(logger) {}
    void write(std::string_view line) override {
        if (line.ends_with("] ping\n")) logger_.print("[INFO] pong");
        if (line.ends_with("] pong\n")) logger_.print("[INFO] pong seen");
    }

private:
    Logger& logger_;
};

std::vector<std::string> messagesOf(const MemoryOutput& memory) {
    std::vector<std::string> out;
    for (const std::string& line : memory.lines()) out.push_back(line.substr(20, line.size() - 21));
    return out;
}

TEST(Logger, OutputThatLogsIsServedAfterTheCurrentLine) {
    Logger logger;
    auto memory = std::make_shared<MemoryOutput>();
    logger.setOutputs({std::make_shared<ReplyingOutput>(logger), memory});
    logger.print("[INFO] ping");
    logger.print("[INFO] after");
    // Every output sees the triggering line before the ones it caused, and
    // lines logged from an output are themselves passed to every output.
    EXPECT_EQ(messagesOf(*memory),
              (std::vector<std::string>{"[INFO] ping", "[INFO] pong", "[INFO] pong seen", "[INFO] after"}));
}

TEST(Logger, OutputLoggingToAnotherLoggerWritesThereAtOnce) {
    Logger inner;
    auto innerMemory = std::make_shared<MemoryOutput>();
    inner.setOutputs({innerMemory});
    Logger outer;
    auto outerMemory = std::make_shared<MemoryOutput>();
    outer.setOutputs({std::make_shared<ReplyingOutput>(inner), outerMemory});
    outer.print("[INFO] ping");
    EXPECT_EQ(messagesOf(*outerMemory), (std::vector<std::string>{"[INFO] ping"}));
    EXPECT_EQ(messagesOf(*innerMemory), (std::vector<std::string>{"[INFO] pong"}));
}

}  // namespace
}  // namespace tessaline::base
