// The sandbox rule for client paths (resolvePath), given any text as the
// path a client sent.
//
// Invariants: an accepted path is "." or names joined by "/", none of them
// empty, ".", "..", or holding "\", ":" or a NUL, none a staging name and
// none ending in a dot or a space; placed under a home and cleaned it stays
// inside that home. Accepting is stable (the result resolves to itself) and
// taking the path from the root changes nothing for a path already accepted.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "check.hpp"
#include "filesystem/sandbox.hpp"

using tessaline::fuzz::check;
namespace filesystem = tessaline::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view clientPath(reinterpret_cast<const char*>(data), size);
    const auto resolved = filesystem::resolvePath(clientPath);
    if (!resolved) return 0;
    const std::string& rel = *resolved;

    check(!rel.empty(), "an accepted path is not empty");
    if (rel != ".") {
        for (const auto& name : tessaline::base::split(rel, "/")) {
            check(!name.empty() && name != "." && name != "..", "every name of an accepted path is a real name");
            check(name.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos,
                  "no name of an accepted path holds a backslash, a colon or a NUL");
            check(!filesystem::isReservedTempName(name), "no name of an accepted path is a staging name");
            check(name.back() != '.' && name.back() != ' ', "no name of an accepted path ends in a dot or a space");
        }
    }

    const std::filesystem::path home = "/home/share";
    const std::string placed = (home / rel).lexically_normal().string();
    check(placed == home.string() || placed == home.string() + "/" ||
              placed.starts_with(home.string() + "/"),
          "an accepted path placed under the home stays inside it");

    const auto again = filesystem::resolvePath(rel);
    check(again && *again == rel, "an accepted path resolves to itself");
    const auto rooted = filesystem::resolvePath("/" + std::string(clientPath));
    check(rooted && *rooted == rel, "taking an accepted path from the root changes nothing");
    return 0;
}
