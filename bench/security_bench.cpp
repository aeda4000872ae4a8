// Wrong-password protector on the sign-in path: the check before every
// password and the record after a wrong one, from one and from eight threads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "security/bruteforce.hpp"

using tessaline::security::BruteForceProtector;

namespace {

// Block notices would otherwise dominate the figures.
const bool kQuietLog = [] {
    tessaline::base::logger().setOutputs({});
    return true;
}();

BruteForceProtector& protector() {
    static BruteForceProtector p(5, 15);
    return p;
}

// Distinct addresses so that threads spread over the shards as real clients do.
const std::vector<std::string>& addresses() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 1024; ++i) v.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        return v;
    }();
    return list;
}

void BM_IsBlocked(benchmark::State& state) {
    const auto& addrs = addresses();
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        auto status = protector().IsBlocked("alice", addrs[i++ % addrs.size()]);
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RegisterFailure(benchmark::State& state) {
    const auto& addrs = addresses();
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) protector().RegisterFailure("user" + std::to_string(i % 7), addrs[i++ % addrs.size()]);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_IsBlocked)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RegisterFailure)->Threads(1)->Threads(8)->UseRealTime();
