#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaline::base {

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    size_t filled = 0;
    while (filled < n) {
        ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "getrandom: %s\n", std::strerror(errno));
            std::abort();
        }
        filled += static_cast<size_t>(got);
    }
    return out;
}

uint64_t randomUint64() {
    const std::string b = randomBytes(8);
    uint64_t v;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
}

std::string hexEncode(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace tessaline::base
