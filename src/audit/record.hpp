// The audit record and its canonical line: compact JSON with a fixed key
// order, empty optional keys left out, and a fixed string escaping, so that
// the same record always gives the same bytes and hence the same hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/timetext.hpp"

namespace tessaline::audit {

// The type of the record written when the chain could not be resumed.
inline constexpr std::string_view kChainRestarted = "audit.chain_restarted";

struct Record {
    uint64_t Seq = 0;      // "seq": position in the chain, from 1
    base::TimePoint Time;  // "ts": UTC
    std::string Type;      // "type"
    std::string Outcome;   // "outcome": "success" or "failure"
    std::string Actor;     // "actor", left out when empty
    std::string Protocol;  // "protocol", left out when empty
    std::string IP;        // "ip", left out when empty
    std::string Session;   // "session", left out when empty
    std::string Path;      // "path", left out when empty
    std::string Dest;      // "dest", left out when empty
    int64_t Size = 0;      // "size", left out when 0
    std::string Error;     // "error", left out when empty
    std::string Detail;    // "detail", left out when empty
    std::string Host;      // "host", left out when empty
    std::string Prev;      // "prev": hash of the record before; empty first
    std::string Hash;      // "hash": 64 lowercase hex digits

    bool operator==(const Record&) const = default;
};

// The canonical line of a record, without the line feed. Invalid UTF-8 in a
// field is written as U+FFFD itself (not as an escape), so decoding the line
// and encoding it again gives the same bytes.
std::string EncodeRecord(const Record& r);

// SHA-256 of the canonical line with "hash" empty, in lowercase hex.
std::string RecordHash(const Record& r);

// Reads one line as a record. Unknown keys and values of the wrong type are
// refused; the error's message says what is wrong.
base::Result<Record> DecodeRecord(std::string_view line);

}  // namespace tessaline::audit
