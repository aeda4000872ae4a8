// The ring of recent log lines, its sink and callback, and the log line
// helpers of the export.
#include "app/logbuffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"

namespace tessaline::app {
namespace {

using Lines = std::vector<std::string>;

// Keeps one entry per call rather than one long text, so a test can tell whether several lines
// arrived in a single write. The view is copied into a string because the memory behind it need
// not outlive the call.
class RecordingSink final : public LineSink {
public:
    void writeLines(std::string_view lines) override { writes.emplace_back(lines); }
    std::vector<std::string> writes;
};

// Routes the process logger into `buffer` for one scope.
class RoutedLog {
public:
    // The old outputs are read in the initializer, before the body replaces them; the destructor
    // puts them back, so a test that ends early through an assertion still leaves the process
    // logger as it was.
    explicit RoutedLog(std::shared_ptr<LogBuffer> buffer) : previous_(base::logger().outputs()) {
        base::logger().setOutputs({std::make_shared<LogBufferOutput>(std::move(buffer), false)});
    }
    ~RoutedLog() { base::logger().setOutputs(previous_); }

private:
    std::vector<std::shared_ptr<base::LogOutput>> previous_;
};

// The message of a logged line, without "YYYY/MM/DD HH:MM:SS ".
std::string messageOf(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

TEST(LogBuffer, CutsLinesAndKeepsTheUnfinishedOne) {
    LogBuffer buffer;
    // The result counts the bytes taken in, not the bytes stored: 3 for "one", 2 for the line end
    // and 2 for "tw", although "tw" is still waiting for its line feed.
    EXPECT_EQ(buffer.Write("one\r\ntw"), 7u);
    EXPECT_EQ(buffer.Lines(), (Lines{"one"}));
    // The leading "o" completes the pending "tw". The later pieces are "\r", which becomes an
    // empty line, and "three\r\r", which keeps one of its two carriage returns.
    buffer.Write("o\n\r\nthree\r\r\n");
    // One carriage return is dropped per line; a lone one is an empty line.
    EXPECT_EQ(buffer.Lines(), (Lines{"one", "two", "", "three\r"}));
    // A line costs its text plus one byte for the line feed: 3+1, 3+1, 0+1 and 6+1, so 16 in all.
    // Dropped carriage returns are not counted.
    EXPECT_EQ(buffer.Size(), 4 + 4 + 1 + 7);
    EXPECT_EQ(buffer.Tail(2), (Lines{"", "three\r"}));
    // Asking for more lines than are held gives all of them, not an error or padding.
    EXPECT_EQ(buffer.Tail(10).size(), 4u);

    buffer.Write("unfinished");
    buffer.Clear();
    EXPECT_TRUE(buffer.Lines().empty());
    EXPECT_EQ(buffer.Size(), 0);
    // Clearing dropped the unfinished line too.
    buffer.Write("next\n");
    EXPECT_EQ(buffer.Lines(), (Lines{"next"}));
}

TEST(LogBuffer, LongOutputWithoutLineFeedBecomesALineAtOnce) {
    LogBuffer buffer;
    // Exactly 65536 bytes without a line feed are still pending. The next byte passes the
    // threshold and turns all 65537 into a line, which bounds how much unfinished text can pile
    // up.
    buffer.Write(std::string(65536, 'x'));
    EXPECT_TRUE(buffer.Lines().empty());
    buffer.Write("y");
    ASSERT_EQ(buffer.Lines().size(), 1u);
    EXPECT_EQ(buffer.Lines()[0], std::string(65536, 'x') + "y");
    // The forced cut leaves nothing pending, so "z" is a line of its own and is not joined to the
    // long one.
    buffer.Write("z\n");
    EXPECT_EQ(buffer.Tail(1), (Lines{"z"}));
}

TEST(LogBuffer, DropsTheOldestLinesBeyondTheLimit) {
    LogBuffer buffer;
    const std::string padding(90, '.');
    constexpr int kLines = 60000;  // 6 MB of 100-byte lines
    for (int i = 0; i < kLines; ++i) {
        // With its line feed a line costs 98 bytes: 6 digits, a space, 90 dots and the line feed.
        // All 60000 come to 5,880,000 bytes, well beyond the limit, so the buffer has to trim
        // while it is being filled.
        buffer.Write(base::format("%06d %s\n", i, padding));
        ASSERT_LE(buffer.Size(), LogBuffer::kDefaultLimit) << "after line " << i;
    }
    const Lines lines = buffer.Lines();
    ASSERT_FALSE(lines.empty());
    // What is left is the newest run of lines, whole and in order.
    const int first = std::stoi(lines.front().substr(0, 6));
    // A first number above zero shows that lines really were dropped; without it the checks below
    // would also pass on a buffer that never trims.
    EXPECT_GT(first, 0);
    int64_t bytes = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], base::format("%06d %s", first + static_cast<int>(i), padding));
        bytes += static_cast<int64_t>(lines[i].size()) + 1;
    }
    // The numbers run from 0 to 59999, so the first kept number plus the count of kept lines
    // reaches 60000 only when the newest line is still there.
    EXPECT_EQ(first + static_cast<int>(lines.size()), kLines);
    EXPECT_EQ(buffer.Size(), bytes);
    // Trimming must stop as soon as the rest fits: less than 100 bytes of room may be left unused,
    // about one line.
    EXPECT_GT(bytes + 100, LogBuffer::kDefaultLimit);
}

TEST(LogBuffer, LimitOutsideTheRangeMeansFourMebibytes) {
    LogBuffer buffer;
    for (int i = 0; i < 10; ++i) buffer.Write(base::format("line %d...\n", i));  // 10 bytes each
    // Lowering the limit trims at once, without waiting for a write. Three lines take 30 bytes and
    // a fourth would make 40, so 35 leaves three.
    buffer.SetLimit(35);
    EXPECT_EQ(buffer.Lines(), (Lines{"line 7...", "line 8...", "line 9..."}));
    EXPECT_EQ(buffer.Size(), 30);
    // Each pass starts with three lines and adds five of 11 bytes. Had zero or a negative number
    // been taken literally, lines would be lost; with the default limit all 8 stay. Going back to
    // 35 leaves three lines of 33 bytes, ready for the next pass.
    for (int64_t outOfRange : {int64_t{0}, int64_t{-5}}) {
        buffer.SetLimit(outOfRange);
        for (int i = 0; i < 5; ++i) buffer.Write("0123456789\n");
        EXPECT_EQ(buffer.Lines().size(), 8u) << outOfRange;
        buffer.SetLimit(35);
        EXPECT_EQ(buffer.Lines().size(), 3u) << outOfRange;
    }
    // Above 4 MiB the limit stays at 4 MiB: one byte more does not fit.
    buffer.Clear();
    buffer.SetLimit(LogBuffer::kDefaultLimit + 1);
    // The text alone fills the limit and its line feed is the byte too many. A line that cannot
    // fit is dropped even though it is the newest, which leaves the buffer empty.
    buffer.Write(std::string(LogBuffer::kDefaultLimit, 'x') + "\n");
    EXPECT_TRUE(buffer.Lines().empty());
    EXPECT_EQ(buffer.Size(), 0);
}

TEST(LogBuffer, SinkGetsNewLinesInOneWrite) {
    LogBuffer buffer;
    // "part" has no line feed yet, so it is held back from the sink until the next write completes
    // it.
    buffer.Write("before 1\nbefore 2\npart");
    auto first = std::make_shared<RecordingSink>();
    buffer.Attach(first);
    // The first sink starts with the lines already held.
    EXPECT_EQ(first->writes, (Lines{"before 1\nbefore 2\n"}));

    // Two finished lines make one call to the sink, with the carriage return gone and plain line
    // feeds put back. "rest" stays pending.
    buffer.Write("ial\r\nnext\nrest");
    EXPECT_EQ(first->writes.back(), "partial\nnext\n");
    buffer.Write("no line yet");
    EXPECT_EQ(first->writes.size(), 2u);

    // A replacing sink only sees what comes after it.
    auto second = std::make_shared<RecordingSink>();
    buffer.Attach(second);
    EXPECT_TRUE(second->writes.empty());
    // The pending text belongs to the buffer, not to a sink: "rest" and "no line yet" were written
    // while the first sink was attached, but the finished line goes to the second.
    buffer.Write("\n");
    EXPECT_EQ(second->writes, (Lines{"restno line yet\n"}));
    EXPECT_EQ(first->writes.size(), 2u);

    // A null sink detaches the current one; the buffer itself goes on collecting lines.
    buffer.Attach(nullptr);
    buffer.Write("unsunk\n");
    EXPECT_EQ(second->writes.size(), 1u);
    EXPECT_EQ(buffer.Tail(1), (Lines{"unsunk"}));
}

TEST(LogBuffer, EarlierLinesGoInFront) {
    LogBuffer buffer;
    buffer.Write("live 1\nlive 2\n");
    auto sink = std::make_shared<RecordingSink>();
    buffer.Attach(sink, {"old 1", "old 2"});
    EXPECT_EQ(buffer.Lines(), (Lines{"old 1", "old 2", "live 1", "live 2"}));
    EXPECT_EQ(buffer.Size(), 2 * 6 + 2 * 7);
    // The earlier lines came from the sink's files: they are not written back.
    EXPECT_EQ(sink->writes, (Lines{"live 1\nlive 2\n"}));

    // Earlier lines beyond the limit are trimmed with the rest, oldest first.
    LogBuffer small;
    small.SetLimit(20);
    small.Write("live\n");
    small.Attach(nullptr, {"old 1", "old 2", "old 3"});
    EXPECT_EQ(small.Lines(), (Lines{"old 2", "old 3", "live"}));
    EXPECT_EQ(small.Size(), 17);
}

TEST(LogBuffer, LineCallbackRunsOutsideTheLockAndMayLog) {
    auto buffer = std::make_shared<LogBuffer>();
    std::vector<int64_t> sizesSeen;
    // Declared after the buffer and the vector, so it is destroyed first: the logger stops feeding
    // the buffer before the objects its callback refers to go away.
    RoutedLog routed(buffer);
    buffer->OnLine([&](const std::string& line) {
        sizesSeen.push_back(buffer->Size());  // would deadlock under the buffer's lock
        // The callback logs for this one message alone. The nested "pong" line runs the callback
        // again but does not match, which ends the recursion.
        if (messageOf(line) == "[INFO] ping") base::logInfo("pong for %q", messageOf(line));
    });
    base::logInfo("ping");
    base::logInfo("after");

    Lines messages;
    for (const std::string& line : buffer->Lines()) messages.push_back(messageOf(line));
    // The nested line is stored before logInfo("ping") returns, so it stands ahead of "after". The
    // callback ran once for each of the three lines, the nested one included.
    EXPECT_EQ(messages, (Lines{"[INFO] ping", "[INFO] pong for \"[INFO] ping\"", "[INFO] after"}));
    EXPECT_EQ(sizesSeen.size(), 3u);
}

TEST(LogLineHelpers, SplitLogLine) {
    struct Case {
        std::string line;
        LogLineParts want;
    };
    // The time counts only if it is a real date and clock time in exactly this layout. Otherwise
    // the whole line becomes the message, even when a bracketed level follows. An empty level is
    // swallowed with its brackets, while an unclosed bracket remains text.
    const std::vector<Case> cases = {
        {"2026/12/17 23:05:09 [INFO] Server started ", {"2026/12/17 23:05:09", "INFO", "Server started"}},
        {"2026/12/17 23:05:09   [AUDIT]x", {"2026/12/17 23:05:09", "AUDIT", "x"}},
        {"2026/12/17 23:05:09 plain text ", {"2026/12/17 23:05:09", "", "plain text"}},
        {"2026/12/17 23:05:09", {"2026/12/17 23:05:09", "", ""}},
        {"[WARN] no time here", {"", "WARN", "no time here"}},
        {"[never closed", {"", "", "[never closed"}},
        {"[] empty level", {"", "", "empty level"}},
        {"2026/02/30 10:00:00 [INFO] no such day", {"", "", "2026/02/30 10:00:00 [INFO] no such day"}},
        {"2026/12/17 24:00:00 x", {"", "", "2026/12/17 24:00:00 x"}},
        {"2026-12-17 23:05:09 x", {"", "", "2026-12-17 23:05:09 x"}},
        {"2026/12/1 23:05:09 x", {"", "", "2026/12/1 23:05:09 x"}},
        {"", {"", "", ""}},
    };
    for (const Case& c : cases) {
        const LogLineParts got = splitLogLine(c.line);
        EXPECT_EQ(got.time, c.want.time) << c.line;
        EXPECT_EQ(got.level, c.want.level) << c.line;
        EXPECT_EQ(got.message, c.want.message) << c.line;
    }
}

TEST(LogLineHelpers, CsvSafe) {
    // Spreadsheets may run a cell that begins with one of these characters as a formula; a leading
    // quote turns it into text. The first character alone decides, so " =x" and "a=b" stay as they
    // are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"=SUM(A1)", "'=SUM(A1)"}, {"+1", "'+1"},          {"-1", "'-1"},   {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},           {"\rx", "'\rx"},        {"plain", "plain"}, {"", ""},
        {" =x", " =x"},            {"a=b", "a=b"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(csvSafe(text), want) << text;
}

}  // namespace
}  // namespace tessaline::app
