// The admin API's reader of "Authorization: Basic" header values, given
// any text as the value, and the same bytes taken as a name and a password
// to be sent.
//
// Invariants: a value that is read is exactly "Basic " (the scheme in any
// case) and the base64 of name ":" password, and the name holds no ":";
// any name without ":" and any password, sent that way, read back as they
// were sent.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/auth.hpp"
#include "base/strings.hpp"
#include "check.hpp"

using tessaline::fuzz::check;
namespace api = tessaline::api;

namespace {

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto read = api::parseBasicAuthorization(input)) {
        check(read->user.find(':') == std::string::npos, "a name read from the header holds no colon");
        check(tessaline::base::equalFold(input.substr(0, 6), "Basic "), "a value read starts with the scheme");
        check(input.substr(6) == base64(read->user + ":" + read->password),
              "a value read is the canonical base64 of what it carries");
    }

    // The name ends at the first colon of the bytes; the rest is the password.
    const size_t colon = input.find(':');
    const std::string user(input.substr(0, colon));
    const std::string password = colon == std::string_view::npos ? "" : std::string(input.substr(colon + 1));
    const auto sent = api::parseBasicAuthorization("Basic " + base64(user + ":" + password));
    check(sent && sent->user == user && sent->password == password, "a name and password read back as sent");
    return 0;
}
