// Reading and writing backups in memory, each beside the floor of copying
// the same bytes once with memcpy, plus the peak resident memory of loading
// each file in a fresh process.
//
//   ./build/bench/bench_backup [google benchmark options]
#include "BackupFile.h"
#include "BackupFormat.h"
#include "BackupGen.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Sample {
    const char* name;
    int32_t count;
    int32_t minSize;
    int32_t maxSize;
    std::vector<uint8_t> bytes;
};

std::vector<Sample>& samples()
{
    static std::vector<Sample> s = {
        {"1M_x_16B", 1'000'000, 16, 16, {}},
        {"20k_x_8192B", 20'000, 8192, 8192, {}},
        {"100k_x_0-2000B", 100'000, 0, 2000, {}},
    };
    return s;
}

// Mean time of one memcpy of `bytes` into a buffer that is already in memory.
double memcpySeconds(const std::vector<uint8_t>& bytes)
{
    // The destination is filled with a nonzero value, so its pages are already allocated before
    // the clock starts and page faults are not counted in the floor.
    std::vector<uint8_t> dst(bytes.size(), 1);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int rounds = 0;
    // Copies at least once and keeps going until 300 ms have passed; the result is the mean of one
    // copy, for example 300 ms over 60 rounds gives 5 ms.
    do {
        std::memcpy(dst.data(), bytes.data(), bytes.size());
        // DoNotOptimize and ClobberMemory stop the compiler from dropping the copy, since its
        // result is never read.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        ++rounds;
    } while (clock::now() - start < std::chrono::milliseconds(300));
    return std::chrono::duration<double>(clock::now() - start).count() / rounds;
}

// x_memcpy is the time of one iteration divided by one memcpy of the same bytes, so 12 ms against
// 3 ms gives 4. memcpy_GB/s is the size of the file divided by the floor.
void setRates(benchmark::State& state, const Sample& s, double secondsPerIteration, double floorSeconds)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * s.count);
    state.counters["x_memcpy"] = secondsPerIteration / floorSeconds;
    state.counters["memcpy_GB/s"] = static_cast<double>(s.bytes.size()) / floorSeconds / 1e9;
}

void Memcpy(benchmark::State& state, const Sample* s)
{
    std::vector<uint8_t> dst(s->bytes.size(), 1);
    for (auto _ : state) {
        std::memcpy(dst.data(), s->bytes.data(), s->bytes.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s->bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * s->count);
}

// A whole load: fresh table, every record filled, table released again.
void Read(benchmark::State& state, const Sample* s)
{
    // The floor is measured before the clock starts, so it is not counted in the mean of the loop.
    const double floor = memcpySeconds(s->bytes);
    // A clock of its own covers the whole loop, and each table is destroyed at the end of its
    // iteration, so the mean includes both filling and releasing the table.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        TVariableTable table;
        ReadBackup(s->bytes, table);
        benchmark::DoNotOptimize(table);
    }
    const double each =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    setRates(state, *s, each, floor);
}

// The window's way in: the file's buffer is handed to the table and the data
// stays where it lies, so no data byte is copied again. Filling each
// iteration's buffer is not timed; releasing the table is, as in Read.
void ReadHandedOver(benchmark::State& state, const Sample* s)
{
    const double floor = memcpySeconds(s->bytes);
    double timed = 0;
    for (auto _ : state) {
        // ReadBackup takes the buffer by move, so each iteration needs a new copy, and copying it
        // is left out of the timing.
        state.PauseTiming();
        TBulkBytes buffer(s->bytes.begin(), s->bytes.end());
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        {
            TVariableTable table;
            ReadBackup(std::move(buffer), table);
            benchmark::DoNotOptimize(table);
        }
        timed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    setRates(state, *s, timed / static_cast<double>(state.iterations()), floor);
}

// Writing every record in file order into a buffer that keeps its capacity.
void Write(benchmark::State& state, const Sample* s)
{
    // The table is filled once and is not timed. Order lists 0 to length-1, so records are written
    // in the order the file holds them.
    TVariableTable table;
    ReadBackup(s->bytes, table);
    std::vector<int32_t> order(static_cast<std::size_t>(table.length()));
    std::iota(order.begin(), order.end(), 0);
    std::vector<uint8_t> out;
    // The capacity is reserved once, and clear keeps it, so no reallocation falls inside the timed
    // loop.
    out.reserve(s->bytes.size());
    const double floor = memcpySeconds(s->bytes);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        out.clear();
        WriteBackup(table, order, out);
        benchmark::DoNotOptimize(out.data());
    }
    const double each =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    setRates(state, *s, each, floor);
}

// Returns the number after "field:" in kB, or -1 if there is no such line. The check for ':' stops
// a longer field name that starts with the same text from matching.
long statusKb(const char* field)
{
    std::ifstream in("/proc/self/status");
    const std::size_t len = std::strlen(field);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return std::strtol(line.c_str() + len + 1, nullptr, 10);
    return -1;
}

// Child side: load one file the way the program does and report the peak.
int rssChild(const char* path)
{
    // The high-water mark before loading lets the parent show the process's own baseline apart
    // from what the load added.
    const long before = statusKb("VmHWM");
    TVariableTable table;
    ReadBackup(ReadWholeFile(path), table);
    // Three numbers on stdout, which the parent reads through the pipe: peak before, peak after,
    // record count.
    std::printf("%ld %ld %d\n", before, statusKb("VmHWM"), table.length());
    return 0;
}

void reportPeakMemory(const char* self)
{
    // The process id in the directory name keeps runs that happen at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("bench_backup." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::printf("Peak resident memory (VmHWM) of loading each file in a fresh process:\n");
    for (const Sample& s : samples()) {
        const auto path = (dir / s.name).string();
        WriteFileSafely(path, s.bytes);
        int fds[2];
        if (::pipe(fds) != 0)
            break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the write end of the pipe, and the child closes the read end.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        char arg1[] = "--rss-child";
        std::string selfPath = self;
        // argv[0] is copied into a string that can be changed, because posix_spawn takes char*
        // arguments.
        char* argv[] = {selfPath.data(), arg1, const_cast<char*>(path.c_str()), nullptr};
        pid_t pid = 0;
        // /proc/self/exe starts this same binary, and main sends it to rssChild because of
        // --rss-child.
        const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string text;
        char buf[256];
        for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(r));
        ::close(fds[0]);
        int status = 0;
        // The parent waits only when the spawn succeeded, since pid is not set otherwise.
        if (rc == 0)
            ::waitpid(pid, &status, 0);
        long before = 0, peak = 0;
        int records = 0;
        // If the spawn failed or the output is not three numbers, this file is skipped; remove_all
        // below still deletes it.
        if (rc != 0 || std::sscanf(text.c_str(), "%ld %ld %d", &before, &peak, &records) != 3) {
            std::printf("  %-16s (measurement failed)\n", s.name);
            continue;
        }
        std::printf("  %-16s %7.1f MB peak (file %6.1f MB, process before loading %4.1f MB), %d records\n", s.name,
                    peak / 1024.0, static_cast<double>(s.bytes.size()) / (1024.0 * 1024.0), before / 1024.0,
                    records);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // Child mode is checked before benchmark::Initialize, so --rss-child is never reported as an
    // unknown argument.
    if (argc == 3 && std::strcmp(argv[1], "--rss-child") == 0)
        return rssChild(argv[2]);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // Variants 1, 2 and 3 make each sample's generated content different.
    uint64_t variant = 1;
    for (Sample& s : samples()) {
        backupgen::Options o;
        o.count = s.count;
        o.minSize = s.minSize;
        o.maxSize = s.maxSize;
        o.variant = variant++;
        s.bytes = backupgen::generate(o).bytes;
    }
    // Each load runs in its own spawned process, so its peak is not raised by the samples this
    // process already holds.
    reportPeakMemory(argv[0]);

    for (const Sample& s : samples()) {
        const std::string name = s.name;
        // Each benchmark gets a pointer into the static vector. The vector is not resized after
        // this, so the pointers stay valid while the benchmarks run.
        benchmark::RegisterBenchmark(("Memcpy/" + name).c_str(), Memcpy, &s)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Read/" + name).c_str(), Read, &s)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ReadHandedOver/" + name).c_str(), ReadHandedOver, &s)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Write/" + name).c_str(), Write, &s)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
