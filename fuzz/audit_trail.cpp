// The audit trail's readers, given any bytes as the lines of one day's
// file: the record reader (DecodeRecord), Verify, and the chain's resume
// when the trail is opened to append to it.
//
// The first byte picks how the lines are written: as they are, or, for the
// lines that read as records, in canonical form with their right hash,
// optionally following the record before (its hash as "prev", the next
// number as "seq"), so that the checks behind the hash are reached.
//
// Invariants: a record read is written canonically and reads back equal,
// and that writing is stable; a rehashed record is never reported changed;
// a trail that verifies still verifies, with one record more, after the
// trail is opened and a record appended; a trail that does not verify still
// fails at the same line with the same problem.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "audit/record.hpp"
#include "audit/trail.hpp"
#include "base/timetext.hpp"
#include "check.hpp"
#include "scratch.hpp"

using tessaline::fuzz::check;
namespace audit = tessaline::audit;
namespace base = tessaline::base;

namespace {

constexpr uint8_t kRehash = 1;
constexpr uint8_t kRelink = 2;
constexpr uint8_t kRenumber = 4;

// The file's day, and the clock of the trail that appends to it.
constexpr std::string_view kFileName = "audit-2026-01-05.jsonl";
const base::TimePoint kNow = *base::parseRFC3339("2026-01-05T12:00:00Z");

void checkRoundTrip(const audit::Record& record) {
    const std::string line = audit::EncodeRecord(record);
    const auto back = audit::DecodeRecord(line);
    check(back.has_value(), "a record written canonically reads back");
    check(*back == record, "a record written canonically reads back equal");
    check(audit::EncodeRecord(*back) == line, "writing a record canonically is stable");
}

// "record N was changed after it was written", and not a problem that
// merely quotes those words from the file.
bool reportsChange(std::string_view problem) {
    constexpr std::string_view prefix = "record ";
    constexpr std::string_view suffix = " was changed after it was written";
    if (!problem.starts_with(prefix) || !problem.ends_with(suffix)) return false;
    const std::string_view number = problem.substr(prefix.size(), problem.size() - prefix.size() - suffix.size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tessaline::testsupport::TempDir scratch("tessaline-fuzz");
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string file;
    std::string previousHash;
    uint64_t previousSeq = 0;
    bool havePrevious = false;
    int nonBlank = 0;
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        std::string line(text.substr(0, lf));
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        const bool cr = line.ends_with('\r');
        if (cr) line.pop_back();
        if (auto record = audit::DecodeRecord(line)) {
            checkRoundTrip(*record);
            if (flags & kRehash) {
                if ((flags & kRelink) && havePrevious) record->Prev = previousHash;
                if ((flags & kRenumber) && havePrevious) record->Seq = previousSeq + 1;
                record->Hash = audit::RecordHash(*record);
                line = audit::EncodeRecord(*record);
            }
            havePrevious = true;
            previousHash = record->Hash;
            previousSeq = record->Seq;
        }
        if (!line.empty()) ++nonBlank;
        file += line;
        if (cr) file += '\r';
        if (lf != std::string_view::npos) file += '\n';
    }

    const auto dir = scratch.path();
    tessaline::fuzz::emptyFolder(dir);
    std::ofstream(dir / kFileName, std::ios::binary) << file;

    const auto [before, beforeErr] = audit::Verify(dir.string());
    check(!beforeErr, "a readable trail verifies without an error");
    check(before.Files == 1, "the one file is found");
    check(before.Records <= static_cast<uint64_t>(nonBlank), "no more records pass than there are lines");
    if (before.OK) {
        check(before.Records == static_cast<uint64_t>(nonBlank), "a trail that verifies passes every record");
    } else {
        check(before.File == kFileName && before.Line >= 1, "a problem names its file and line");
        if (flags & kRehash) check(!reportsChange(before.Problem), "a rehashed record is never reported changed");
    }

    {
        auto trail = audit::Trail::Open(dir.string(), 0, [] { return kNow; });
        check(trail.has_value(), "the trail opens");
        audit::Record appended;
        appended.Type = "fuzz.append";
        appended.Actor = "fuzz";
        check(!(*trail)->Append(appended), "a record appends");
        check(!(*trail)->Close(), "the trail closes");
    }
    const auto [after, afterErr] = audit::Verify(dir.string());
    check(!afterErr, "the trail still verifies without an error");
    if (before.OK) {
        check(after.OK, "a trail that verified still verifies after an append");
        check(after.Records == before.Records + 1, "an append adds one record to a trail that verified");
    } else {
        check(!after.OK && after.Line == before.Line && after.Problem == before.Problem,
              "a trail that did not verify fails at the same place after an append");
    }
    return 0;
}
