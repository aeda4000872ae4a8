// Connection limits shared by every service of one engine run: a total and
// a per-address limit, counted by address key (one IPv6 /64 is one address).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaline::security {

class ConnLimiter {
public:
    // A limit of 0 or less does not apply.
    ConnLimiter(int maxTotal, int maxPerIP);
    ConnLimiter(const ConnLimiter&) = delete;
    ConnLimiter& operator=(const ConnLimiter&) = delete;

    // Takes a connection slot for `address`; false when a limit is reached.
    bool Acquire(std::string_view address);
    // Gives back the slot of a granted Acquire, once the connection ended.
    void Release(std::string_view address);

private:
    std::mutex mu;
    int total = 0;
    std::unordered_map<std::string, int> perIP;
    int maxTotal;
    int maxPerIP;
};

std::shared_ptr<ConnLimiter> NewConnLimiter(int maxTotal, int maxPerIP);

}  // namespace tessaline::security
