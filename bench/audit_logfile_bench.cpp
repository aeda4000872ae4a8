// The audit trail's Append (records per second, from one thread and from
// eight sharing one trail), Verify over a written trail, and the rotating
// log writer's Write of typical log lines (lines per second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "audit/trail.hpp"
#include "logfile/writer.hpp"

namespace audit = tessaline::audit;
namespace logfile = tessaline::logfile;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "tessaline-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

audit::Record uploadRecord(int i) {
    audit::Record r;
    r.Type = "upload";
    r.Actor = "alice";
    r.Protocol = "sftp";
    r.IP = "192.0.2.10";
    r.Session = "sess-1718000000-42";
    r.Path = "/projects/report-" + std::to_string(i % 1000) + ".pdf";
    r.Size = 1 << 20;
    return r;
}

void BM_TrailAppend(benchmark::State& state) {
    ScratchDir dir;
    auto trail = audit::Trail::Open(dir.path() + "/audit", 0);
    if (!trail) {
        state.SkipWithError(trail.error().message().c_str());
        return;
    }
    int i = 0;
    for (auto _ : state) {
        if ((*trail)->Append(uploadRecord(i++))) state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrailAppend)->Unit(benchmark::kMicrosecond);

// Eight threads share one trail, as the activity log's producers do.
std::unique_ptr<ScratchDir> sharedDir;
std::unique_ptr<audit::Trail> sharedTrail;

void BM_TrailAppendShared(benchmark::State& state) {
    if (state.thread_index() == 0) {
        sharedDir = std::make_unique<ScratchDir>();
        sharedTrail = std::move(audit::Trail::Open(sharedDir->path() + "/audit", 0).value());
    }
    int i = 0;
    for (auto _ : state) {
        if (sharedTrail->Append(uploadRecord(i++))) state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        sharedTrail.reset();
        sharedDir.reset();
    }
}
BENCHMARK(BM_TrailAppendShared)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TrailVerify(benchmark::State& state) {
    ScratchDir dir;
    const std::string folder = dir.path() + "/audit";
    {
        auto trail = audit::Trail::Open(folder, 0).value();
        for (int i = 0; i < state.range(0); ++i) (void)trail->Append(uploadRecord(i));
    }
    for (auto _ : state) {
        auto [report, err] = audit::Verify(folder);
        if (err || !report.OK) state.SkipWithError("verify failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrailVerify)->Arg(10000)->Unit(benchmark::kMillisecond);

// A line like the program log's: local time stamp, level tag, message.
void BM_WriterWrite(benchmark::State& state) {
    ScratchDir dir;
    // 50 MiB in all: 10 MiB segments, so rotation and pruning take part.
    auto writer = logfile::Writer::Open(dir.path(), "tessaline", {50 << 20, std::chrono::hours(24 * 7)});
    if (!writer) {
        state.SkipWithError(writer.error().message().c_str());
        return;
    }
    const std::string line =
        "2024/05/01 10:20:30 [INFO] SFTP upload user=alice ip=192.0.2.10 path=/projects/report.pdf size=1048576\n";
    for (auto _ : state) {
        if (!(*writer)->Write(line)) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_WriterWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
