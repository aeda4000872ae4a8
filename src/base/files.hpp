// Whole-file reads and atomic replacement.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace tessaline::base {

// Replaces `path` atomically: a new temporary file ".<name>.tmp-<random>" in
// the same folder gets the bytes and the permission bits `mode`, is flushed
// to disk and renamed over the target. On failure the target keeps its old
// content and the temporary file is removed.
Error writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

struct AtomicWriteOptions {
    mode_t mode = 0600;
    // The temporary file's name is this prefix followed by a random part;
    // empty gives ".<name>.tmp-".
    std::string tempPrefix;
    // Holds one process-wide lock for the whole write, so that no two
    // writes that ask for it interleave.
    bool serialized = false;
};

// The same with a chosen temporary name and, optionally, the process-wide
// lock.
Error writeFileAtomic(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options);

Result<std::string> readFile(const std::string& path);

}  // namespace tessaline::base
