// Transfers through LocalFS against a plain read/write copy loop over the
// same 1 GiB stream, in the same run: an upload with WriteAt (new file and
// staged replacement of an existing one) and a download through OpenReader.
// The scratch folder is TESSALINE_BENCH_DIR, or the system's temporary
// folder; its files are removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "filesystem/localfs.hpp"

namespace fs = std::filesystem;
using tessaline::filesystem::ByteSource;
using tessaline::filesystem::kCopyBufferSize;
using tessaline::filesystem::LocalFS;

namespace {

constexpr int64_t kStreamSize = int64_t{1} << 30;

// Reads a file once so that every download starts from the page cache.
void warm(const fs::path& p) {
    std::vector<char> buffer(kCopyBufferSize);
    const int fd = ::open(p.c_str(), O_RDONLY);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// One 1 GiB source file and a home for the uploads, removed at exit.
class Scratch {
public:
    Scratch() {
        const char* env = std::getenv("TESSALINE_BENCH_DIR");
        std::string pattern = ((env && *env) ? fs::path(env) : fs::temp_directory_path()) / "fsbench-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = pattern;
        home = dir / "home";
        fs::create_directories(home);
        source = dir / "source.bin";
        std::vector<char> block(kCopyBufferSize);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int64_t done = 0; done < kStreamSize; done += static_cast<int64_t>(block.size()))
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        ::close(fd);
        fs::copy_file(source, home / "download.bin");
        warm(home / "download.bin");
        // Log lines of every transfer would only add noise to the figures.
        tessaline::base::logger().setOutputs({});
    }
    ~Scratch() { fs::remove_all(dir); }

    fs::path dir, home, source;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

LocalFS account() {
    return tessaline::filesystem::NewLocalFSWithProtocol(scratch().home.string(), "bench", {true, true, true, true}, 0,
                                                         "ftp");
}

// The stream an FTP data connection would deliver, read from a file.
class FileSource : public ByteSource {
public:
    explicit FileSource(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY)) {}
    ~FileSource() override { ::close(fd_); }
    Chunk Read(std::span<char> buffer) override {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) return {0, false, tessaline::base::Error("read failed")};
        return {static_cast<size_t>(n), n == 0, {}};
    }

private:
    int fd_;
};

// The baseline: read into one buffer, write it out, until the end.
int64_t plainCopy(int in, int out) {
    std::vector<char> buffer(kCopyBufferSize);
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) return total;
        if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) std::abort();
        total += n;
    }
}

// Removes an upload's file and flushes the file system, outside the timed
// part, so that every iteration starts without writeback left from the last.
void settle(benchmark::State& state, const fs::path& written) {
    state.PauseTiming();
    fs::remove(written);
    const int fd = ::open(scratch().home.c_str(), O_RDONLY | O_DIRECTORY);
    ::syncfs(fd);
    ::close(fd);
    state.ResumeTiming();
}

void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamSize);
}

void BM_Upload_PlainLoop(benchmark::State& state) {
    const fs::path target = scratch().home / "plain.bin";
    for (auto _ : state) {
        const int in = ::open(scratch().source.c_str(), O_RDONLY);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        if (plainCopy(in, out) != kStreamSize) state.SkipWithError("short copy");
        ::close(in);
        ::close(out);
        settle(state, target);
    }
    finish(state);
}

// The baseline of a replacement: the same loop into a new name, then a
// rename over an existing file (on ext4 the rename starts the new file's
// writeback, which is part of the price of replacing atomically).
void BM_Upload_PlainLoopRenameOver(benchmark::State& state) {
    const fs::path target = scratch().home / "plain-replaced.bin";
    const fs::path temp = scratch().home / "plain-replaced.tmp";
    for (auto _ : state) {
        state.PauseTiming();
        ::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640));
        state.ResumeTiming();
        const int in = ::open(scratch().source.c_str(), O_RDONLY);
        const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
        if (plainCopy(in, out) != kStreamSize) state.SkipWithError("short copy");
        ::close(in);
        ::close(out);
        if (::rename(temp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
        settle(state, target);
    }
    finish(state);
}

void BM_Upload_WriteAtNewFile(benchmark::State& state) {
    const LocalFS l = account();
    for (auto _ : state) {
        FileSource source(scratch().source);
        auto out = l.WriteAt("new.bin", source, 0);
        if (out.error || out.written != kStreamSize) state.SkipWithError("upload failed");
        settle(state, scratch().home / "new.bin");
    }
    finish(state);
}

void BM_Upload_WriteAtReplacing(benchmark::State& state) {
    const LocalFS l = account();
    const fs::path target = scratch().home / "replaced.bin";
    for (auto _ : state) {
        state.PauseTiming();
        ::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640));
        state.ResumeTiming();
        FileSource source(scratch().source);
        auto out = l.WriteAt("replaced.bin", source, 0);
        if (out.error || out.written != kStreamSize) state.SkipWithError("upload failed");
        settle(state, target);
    }
    finish(state);
}

void BM_Download_PlainLoop(benchmark::State& state) {
    const int sink = ::open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        const int in = ::open((scratch().home / "download.bin").c_str(), O_RDONLY);
        if (plainCopy(in, sink) != kStreamSize) state.SkipWithError("short copy");
        ::close(in);
    }
    ::close(sink);
    finish(state);
}

void BM_Download_OpenReader(benchmark::State& state) {
    const LocalFS l = account();
    const int sink = ::open("/dev/null", O_WRONLY);
    std::vector<char> buffer(kCopyBufferSize);
    for (auto _ : state) {
        auto opened = l.OpenReader("download.bin", 0);
        if (!opened) {
            state.SkipWithError("open failed");
            break;
        }
        int64_t total = 0;
        for (;;) {
            auto n = opened->download->Read(buffer);
            if (!n || *n == 0) break;
            if (::write(sink, buffer.data(), *n) != static_cast<ssize_t>(*n)) std::abort();
            total += static_cast<int64_t>(*n);
        }
        if (opened->download->Close() || total != kStreamSize) state.SkipWithError("download failed");
    }
    ::close(sink);
    finish(state);
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(7)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_Upload_PlainLoop)->Apply(configure);
BENCHMARK(BM_Upload_WriteAtNewFile)->Apply(configure);
BENCHMARK(BM_Upload_PlainLoopRenameOver)->Apply(configure);
BENCHMARK(BM_Upload_WriteAtReplacing)->Apply(configure);
BENCHMARK(BM_Download_PlainLoop)->Apply(configure);
BENCHMARK(BM_Download_OpenReader)->Apply(configure);
