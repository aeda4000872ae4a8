// The hash-chained audit trail: one record per line in one file per UTC day
// (audit-YYYY-MM-DD.jsonl), each record carrying its sequence number, the
// hash of the record before it and its own hash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audit/record.hpp"
#include "base/error.hpp"
#include "base/timetext.hpp"

namespace tessaline::audit {

using NowFunc = std::function<base::TimePoint()>;

class Trail {
public:
    // Creates the folder (0700), resumes the chain after the last record
    // found in it and removes files older than the retention (0 keeps all).
    // A damaged last record makes the next Append restart the chain.
    static base::Result<std::unique_ptr<Trail>> Open(const std::string& dir, int retentionDays,
                                                     NowFunc now = base::now);
    ~Trail();
    Trail(const Trail&) = delete;
    Trail& operator=(const Trail&) = delete;

    // Numbers, chains and writes one record. A zero Time becomes now, an
    // empty Outcome "success", an empty Host this computer's name.
    base::Error Append(Record record);
    // Days to keep (negative counts as 0); prunes at once.
    void SetRetention(int days);
    // Closes the current file; later appends fail.
    base::Error Close();
    const std::string& Dir() const { return dir_; }

private:
    Trail(std::string dir, NowFunc now);

    base::Error resume();
    base::Error appendLocked(Record record);
    base::Error openDayLocked(const std::string& date);
    base::Error closeFileLocked();
    void pruneLocked();

    std::mutex mu_;
    std::string dir_;
    base::Duration retention_{0};
    std::string host_;
    int fd_ = -1;
    int64_t fileSize_ = 0;  // bytes in the open file, so a failed write can be undone
    std::string day_;       // date of the current file, YYYY-MM-DD
    uint64_t seq_ = 0;      // last record written
    std::string prev_;      // its hash
    NowFunc now_;
    std::string broken_;    // why the chain must restart; empty normally
    bool closed_ = false;
};

// The audit files in `dir`, oldest first. A missing folder has none.
base::Result<std::vector<std::string>> Files(const std::string& dir);

struct Report {
    int Files = 0;          // audit files found
    uint64_t Records = 0;   // records that passed
    bool OK = false;
    std::string Problem;    // the first problem; empty when OK
    std::string File;       // name of the file holding it
    int64_t Line = 0;       // its line, from 1, blank lines counted
    int Restarts = 0;       // chain restarts seen
};

// Checks every record of the trail in `dir` without changing anything. A
// problem found in the files is reported in the Report; the error is set
// only when the folder or a file cannot be opened (the report then holds
// what was checked so far, with OK false).
std::pair<Report, base::Error> Verify(const std::string& dir);

}  // namespace tessaline::audit
