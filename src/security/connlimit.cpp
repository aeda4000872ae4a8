#include "security/connlimit.hpp"

#include "security/netaddr.hpp"

namespace tessaline::security {

ConnLimiter::ConnLimiter(int maxTotal_, int maxPerIP_) : maxTotal(maxTotal_), maxPerIP(maxPerIP_) {}

bool ConnLimiter::Acquire(std::string_view address) {
    std::string key = bfKey(address);
    std::lock_guard lock(mu);
    if (maxTotal > 0 && total >= maxTotal) return false;
    const auto it = perIP.find(key);
    const int held = it == perIP.end() ? 0 : it->second;
    if (maxPerIP > 0 && held >= maxPerIP) return false;
    ++total;
    if (it == perIP.end())
        perIP.emplace(std::move(key), 1);
    else
        ++it->second;
    return true;
}

void ConnLimiter::Release(std::string_view address) {
    const std::string key = bfKey(address);
    std::lock_guard lock(mu);
    if (total > 0) --total;
    const auto it = perIP.find(key);
    if (it != perIP.end() && it->second > 0 && --it->second == 0) perIP.erase(it);
}

std::shared_ptr<ConnLimiter> NewConnLimiter(int maxTotal, int maxPerIP) {
    return std::make_shared<ConnLimiter>(maxTotal, maxPerIP);
}

}  // namespace tessaline::security
