#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "audit/trail.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"
#include "base/syserr.hpp"

namespace tessaline::audit {
namespace {

constexpr size_t kMaxLine = 4 << 20;

// Walks the records of all files in order and keeps the chain state between
// files.
class Checker {
public:
    explicit Checker(Report& report) : report_(report) {}

    // The problem with one line, or an empty text when it passes.
    std::string check(std::string_view line) {
        auto record = DecodeRecord(line);
        if (!record) return "the record cannot be read: " + record.error().message();
        if (RecordHash(*record) != record->Hash)
            return base::format("record %d was changed after it was written", record->Seq);
        if (record->Type == kChainRestarted) {
            ++report_.Restarts;
        } else if (havePrevious_) {
            if (record->Seq != previousSeq_ + 1)
                return base::format("record %d follows record %d: records are missing or out of order", record->Seq,
                                    previousSeq_);
            if (record->Prev != previousHash_)
                return base::format("record %d does not follow record %d", record->Seq, previousSeq_);
        }
        havePrevious_ = true;
        previousSeq_ = record->Seq;
        previousHash_ = record->Hash;
        ++report_.Records;
        return {};
    }

private:
    Report& report_;
    bool havePrevious_ = false;
    uint64_t previousSeq_ = 0;
    std::string previousHash_;
};

}  // namespace

std::pair<Report, base::Error> Verify(const std::string& dir) {
    Report report;
    auto files = Files(dir);
    if (!files) return {report, files.error()};
    report.Files = static_cast<int>(files->size());
    report.OK = true;

    Checker checker(report);
    for (const std::string& path : *files) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            report.OK = false;
            return {report, base::sysError("open " + path, errno)};
        }
        auto fail = [&](std::string problem, int64_t line) {
            report.OK = false;
            report.Problem = std::move(problem);
            report.File = std::filesystem::path(path).filename().string();
            report.Line = line;
        };
        base::LineReader reader(fd, kMaxLine, path);
        std::string_view line;
        int64_t lineNo = 0;
        while (reader.next(line)) {
            ++lineNo;
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.empty()) continue;
            if (std::string problem = checker.check(line); !problem.empty()) {
                fail(std::move(problem), lineNo);
                ::close(fd);
                return {report, {}};
            }
        }
        ::close(fd);
        if (reader.error()) {
            fail("the file cannot be read: " + reader.error().message(), lineNo + 1);
            return {report, {}};
        }
    }
    return {report, {}};
}

}  // namespace tessaline::audit
