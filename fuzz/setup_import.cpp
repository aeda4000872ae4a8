// The JSON reader of "setup import" (DecodeSetup), given any text, and the
// check that follows it before the setup is saved.
//
// Invariants: a setup that decodes is written out as JSON and decodes from
// that to the same setup (what "setup export" prints reads back as it
// was); a setup that passes the check seals into "profile.dat" and opens
// from it unchanged but for the typed passwords, which are never kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/profile.hpp"
#include "app/store.hpp"
#include "base/log.hpp"
#include "check.hpp"

using tessaline::fuzz::check;
namespace app = tessaline::app;
namespace base = tessaline::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        base::logger().setOutputs({});
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto setup = app::DecodeSetup(text);
    if (!setup) return 0;
    const std::string written = base::OrderedJson(*setup).dump();
    auto back = app::DecodeSetup(written);
    check(back && *back == *setup, "a decoded setup written as JSON decodes to the same setup");

    if (setup->validate()) return 0;
    static const std::string key = app::setupSealingKey(std::array<uint8_t, 32>{9}, std::array<uint8_t, 32>{8});
    app::storedProfile stored{*setup, {}};
    for (const auto& account : setup->Accounts) stored.Hashes[account.User] = "$2b$10$fuzz";
    auto sealed = app::sealProfile(stored, key);
    check(sealed.has_value(), "a checked setup seals");
    auto opened = app::openProfile(*sealed, key);
    check(opened.has_value(), "a sealed setup opens");
    app::Profile withoutPasswords = *setup;
    for (auto& account : withoutPasswords.Accounts) account.Password.clear();
    check(opened->profile == withoutPasswords && opened->Hashes == stored.Hashes,
          "a checked setup opens from its seal as it was, without typed passwords");
    return 0;
}
