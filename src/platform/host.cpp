#include "platform/host.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaline::platform {
namespace {

std::string addressText(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    }
    return text;
}

struct Lookup {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::vector<std::string>> addresses;
};

}  // namespace

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::vector<std::string> InterfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) continue;
        std::string text = addressText(it->ifa_addr);
        if (!text.empty()) out.push_back(std::move(text));
    }
    freeifaddrs(list);
    return out;
}

std::optional<std::vector<std::string>> ResolveHost(std::string_view host, std::chrono::milliseconds limit) {
    // getaddrinfo cannot be cancelled, so it runs on its own thread that may
    // outlive this call; the shared state keeps its result alive until then.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name = std::string(host)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        std::optional<std::vector<std::string>> found;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0) {
            found.emplace();
            for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
                std::string text = addressText(it->ai_addr);
                if (!text.empty()) found->push_back(std::move(text));
            }
            freeaddrinfo(result);
        }
        std::lock_guard lock(lookup->mu);
        lookup->addresses = std::move(found);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    if (!lookup->done.wait_for(lock, limit, [&] { return lookup->finished; })) return std::nullopt;
    return lookup->addresses;
}

}  // namespace tessaline::platform
