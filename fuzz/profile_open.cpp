// Opening a sealed "profile.dat" (openProfile), given any bytes: once as
// the file itself, and once as the text a file sealed with the right key
// holds, so that the JSON reader behind the seal is reached too.
//
// Invariants: every failure is "damaged" or, for a file of another format
// version, "newer"; a file sealed here never reads as newer. A setup that
// opens seals and opens again to the same setup and hashes, and the sealed
// bytes with any one byte changed do not open.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/store.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "check.hpp"

using tessaline::fuzz::check;
namespace app = tessaline::app;
namespace base = tessaline::base;

namespace {

const std::string& sealingKey() {
    static const std::string key = app::setupSealingKey(std::array<uint8_t, 32>{1, 2, 3}, std::array<uint8_t, 32>{4});
    return key;
}

// The bytes of a "profile.dat" whose seal holds `plain`: the header, a
// nonce, then the seal, which authenticates the header.
std::string sealPlain(std::string_view plain) {
    const std::string header = std::string("TLPF") + '\x01';
    const std::string nonce(12, '\x07');
    auto sealed = base::aesGcmSeal(sealingKey(), nonce, plain, header);
    check(sealed.has_value(), "sealing works");
    return header + nonce + *sealed;
}

bool damaged(const base::Error& err) { return err.is(app::kProfileDamaged); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        base::logger().setOutputs({});
        return true;
    }();
    (void)quiet;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto raw = app::openProfile(input, sealingKey()); !raw) {
        const bool newer = raw.error().message().starts_with("the saved setup was written by a newer Tessaline");
        check(damaged(raw.error()) || newer, "a file that does not open is damaged or of a newer format");
    }

    const std::string file = sealPlain(input);
    auto opened = app::openProfile(file, sealingKey());
    if (!opened) {
        check(damaged(opened.error()), "a file of this format that does not open is damaged");
        return 0;
    }
    auto resealed = app::sealProfile(*opened, sealingKey());
    check(resealed.has_value(), "an opened setup seals again");
    auto reopened = app::openProfile(*resealed, sealingKey());
    check(reopened && reopened->profile == opened->profile && reopened->Hashes == opened->Hashes,
          "an opened setup seals and opens to the same setup");

    std::string changed = *resealed;
    changed[size % changed.size()] ^= static_cast<char>(1 + (size % 255));
    auto tampered = app::openProfile(changed, sealingKey());
    check(!tampered, "a sealed setup with one byte changed does not open");
    return 0;
}
