// Whole-process timings of gdfs on big backups, each beside a peer command
// run in turn with it (A B A B ...), so a comparison holds while the machine's
// speed drifts: list and check beside cat, list --json beside list, diff beside
// cmp, apply of a patch to a hundred backups beside cp of them, apply of a
// field patch to 300 backups beside cp and sync, grep --text of 300 backups
// beside grep -c, get from them beside check, set --exact of one byte in
// 164 MB beside a whole save of it. Prints medians
// of wall time, CPU time and peak memory per command; the page cache's
// pending writes are flushed (untimed) before each run. Two files test scale:
// every key the format allows (16,777,216 variables of one byte) and ten
// million empty records.
//
//   ./build/bench/bench_gdfs [--runs N] [--keep DIR] [--only WORD]
#include "BackupGen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Sample {
    double wall = 0, cpu = 0, peakMb = 0;
    int status = 0;
};

Sample runOnce(const std::vector<std::string>& args)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    struct rusage ru {};
    ::wait4(pid, &st, 0, &ru);
    Sample s;
    s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    s.peakMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    s.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string joined(const std::vector<std::string>& args, const fs::path& dir)
{
    std::string s;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A fleet of files shows as its first and a count.
        if (i >= 3 && i + 1 < args.size() && fs::path(a).parent_path() == fs::path(args[i - 1]).parent_path() &&
            fs::path(a).parent_path() == fs::path(args[i + 1]).parent_path()) {
            if (s.size() < 4 || s.compare(s.size() - 4, 4, " ...") != 0)
                s += " ...";
            continue;
        }
        std::string shown = a;
        if (shown.rfind(dir.string() + "/", 0) == 0)
            shown = shown.substr(dir.string().size() + 1);
        else if (shown.find('/') != std::string::npos)
            shown = fs::path(shown).filename().string();
        s += (s.empty() ? "" : " ") + shown;
    }
    return s;
}

std::string g_only; // --only WORD: just the pairs whose title holds it

void pair(const char* what, const std::vector<std::string>& a, const std::vector<std::string>& b, int runs,
          const fs::path& dir, const char* target)
{
    if (std::string(what).find(g_only) == std::string::npos)
        return;
    runOnce(a); // warm the page cache and the binary
    runOnce(b);
    std::vector<double> wa, wb, ca, cb, ma, mb, ratio;
    int statusA = 0;
    // Each timed run starts with nothing left to write back from the one
    // before: otherwise a command that flushes its files (apply's safe write)
    // pays for the writes cp left in the page cache.
    auto settled = [](const std::vector<std::string>& args) {
        ::sync();
        return runOnce(args);
    };
    for (int i = 0; i < runs; ++i) {
        const Sample sa = settled(a);
        const Sample sb = settled(b);
        statusA = sa.status;
        wa.push_back(sa.wall);
        wb.push_back(sb.wall);
        ca.push_back(sa.cpu);
        cb.push_back(sb.cpu);
        ma.push_back(sa.peakMb);
        mb.push_back(sb.peakMb);
        ratio.push_back(sa.wall / std::max(sb.wall, 1e-6));
    }
    std::printf("%s\n", what);
    std::printf("  %-40s wall %7.3f s  cpu %7.3f s  peak %7.1f MB  (exit %d)\n", joined(a, dir).c_str(), median(wa),
                median(ca), median(ma), statusA);
    std::printf("  %-40s wall %7.3f s  cpu %7.3f s  peak %7.1f MB\n", joined(b, dir).c_str(), median(wb), median(cb),
                median(mb));
    std::printf("  ratio of walls, median of %d pairs: %.3f   target: %s\n\n", runs, median(ratio), target);
}

void write(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            g_only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--keep DIR] [--only WORD]\n", argv[0]);
            return 2;
        }
    }
    fs::path dir;
    if (keep.empty()) {
        char tmpl[] = "/tmp/bench-gdfs.XXXXXX";
        if (!::mkdtemp(tmpl))
            return 1;
        dir = tmpl;
    } else {
        dir = keep;
        fs::create_directories(dir);
    }

    const fs::path million = dir / "million.gdfs", million2 = dir / "million-one-changed.gdfs",
                   million10 = dir / "million-ten-changed.gdfs", big = dir / "big.gdfs", fleet = dir / "fleet",
                   everyKey = dir / "every-key.gdfs",
                   shuffledKeys = dir / "every-key-shuffled.gdfs", empties = dir / "ten-million-empty.gdfs";
    const int fleetSize = 100;
    // The files are made in a child: a child's peak memory counts its
    // parent's at the time it was started, so this process stays small.
    const pid_t maker = ::fork();
    if (maker < 0)
        return 1;
    if (maker == 0) {
        backupgen::Options o;
        o.count = 1'000'000;
        o.minSize = o.maxSize = 16;
        backupgen::GenFile f = backupgen::generate(o);
        write(million, f.bytes);
        // One variable differs: a data byte of the record in the middle.
        f.bytes[f.records[500'000].offset + 7 + 3] ^= 0xFF;
        write(million2, f.bytes);
        // Ten variables differ, spread over the file.
        for (int k = 1; k < 10; ++k)
            f.bytes[f.records[static_cast<std::size_t>(k) * 100'000].offset + 7] ^= 0x5A;
        write(million10, f.bytes);
        fs::create_directories(fleet);
        for (int k = 0; k < fleetSize; ++k)
            fs::copy_file(million, fleet / ("site-" + std::to_string(k) + ".gdfs"),
                          fs::copy_options::overwrite_existing);
        backupgen::Options b;
        b.count = 20'000;
        b.minSize = b.maxSize = 8192;
        write(big, backupgen::generate(b).bytes);
        // Keys in order: block in the top byte, then the unit.
        auto keyed = [](int32_t n, int32_t size, bool shuffled = false) {
            std::vector<int32_t> keys(static_cast<std::size_t>(n));
            for (int32_t k = 0; k < n; ++k)
                keys[static_cast<std::size_t>(k)] = k;
            // A device's order is no order: each key's table entry a cache miss.
            if (shuffled)
                std::shuffle(keys.begin(), keys.end(), std::mt19937(20240613));
            std::vector<uint8_t> bytes;
            bytes.reserve(4 + static_cast<std::size_t>(n) * (7 + static_cast<std::size_t>(size)));
            backupgen::putInt32LE(bytes, n);
            for (const int32_t k : keys) {
                backupgen::putHead(bytes, static_cast<uint8_t>(k >> 16), static_cast<uint16_t>(k & 0xFFFF), size);
                bytes.insert(bytes.end(), static_cast<std::size_t>(size), static_cast<uint8_t>(k));
            }
            return bytes;
        };
        write(everyKey, keyed(1 << 24, 1));
        write(shuffledKeys, keyed(1 << 24, 1, true));
        write(empties, keyed(10'000'000, 0));
        ::_exit(0);
    }
    int made = 0;
    ::waitpid(maker, &made, 0);
    if (!WIFEXITED(made) || WEXITSTATUS(made) != 0)
        return 1;

    const std::string gdfs = GDFS_BINARY;
    std::printf("gdfs whole-process timings, %d runs each after one warm-up, files in %s\n\n", runs, dir.c_str());
    pair("list of 1,000,000 x 16 B beside cat", {gdfs, "list", million}, {"cat", million}, runs, dir,
         "<= 0.15 s, <= 150 MB");
    pair("list of every key (16,777,216 x 1 B) beside cat", {gdfs, "list", everyKey}, {"cat", everyKey}, runs, dir,
         "<= 0.6 s, <= 350 MB");
    pair("list of every key in random order beside cat", {gdfs, "list", shuffledKeys}, {"cat", shuffledKeys}, runs,
         dir, "<= 0.6 s user CPU, <= 350 MB");
    pair("check of every key (16,777,216 x 1 B) beside cat", {gdfs, "check", everyKey}, {"cat", everyKey}, runs,
         dir, "<= 0.5 s, <= 350 MB");
    pair("check of 10,000,000 empty records beside cat", {gdfs, "check", empties}, {"cat", empties}, runs, dir,
         "<= 2 s, <= 350 MB");
    pair("list of 20,000 x 8192 B beside cat", {gdfs, "list", big}, {"cat", big}, runs, dir, "(none)");
    pair("check of 1,000,000 x 16 B beside cat", {gdfs, "check", million}, {"cat", million}, runs, dir, "(none)");
    pair("check of 20,000 x 8192 B beside cat", {gdfs, "check", big}, {"cat", big}, runs, dir,
         "within 3x of cat");
    pair("list --json of 1,000,000 beside list", {gdfs, "list", "--json", million}, {gdfs, "list", million}, runs,
         dir, "<= 1.5 s");
    pair("diff of two millions differing in one variable beside cmp", {gdfs, "diff", million, million2},
         {"cmp", million, million2}, runs, dir, "<= 1 s");

    // The same 100 files in, a folder of 100 files out, for both.
    const fs::path patch = dir / "ten.json", applied = dir / "applied", copied = dir / "copied";
    runOnce({gdfs, "diff", "--patch", million.string(), million10.string(), "-o", patch.string()});
    fs::create_directories(applied);
    fs::create_directories(copied);
    std::vector<std::string> apply = {gdfs, "apply", patch.string()}, cp = {"cp"};
    for (int k = 0; k < fleetSize; ++k) {
        const std::string site = (fleet / ("site-" + std::to_string(k) + ".gdfs")).string();
        apply.push_back(site);
        cp.push_back(site);
    }
    apply.insert(apply.end(), {"-o", applied.string()});
    cp.push_back(copied.string());
    pair("apply of a 10-variable patch to 100 x (1,000,000 x 16 B) beside cp of the 100 files", apply, cp, runs, dir,
         "within 4x of cp");

    // A fleet of 300 backups of about 300 KB each (10,000 records of 1 to 60
    // bytes, text and binary mixed), all holding 0x1A:0x9E3F in the middle.
    const fs::path sites = dir / "fleet300";
    fs::create_directories(sites);
    std::vector<std::string> siteFiles;
    for (int k = 0; k < 300; ++k) {
        const fs::path site = sites / ("site-" + std::to_string(k) + ".gdfs");
        siteFiles.push_back(site.string());
        if (fs::exists(site))
            continue;
        backupgen::Options o;
        o.count = 10'000;
        o.minSize = 1;
        o.maxSize = 60;
        o.data = backupgen::DataKind::Mixed;
        o.variant = static_cast<uint64_t>(k) + 1;
        backupgen::GenFile f = backupgen::generate(o);
        const backupgen::GenRecord& mid = f.records[5'000];
        f.bytes[mid.offset] = 0x1A;
        f.bytes[mid.offset + 1] = 0x3F;
        f.bytes[mid.offset + 2] = 0x9E;
        write(site, f.bytes);
    }
    std::vector<std::string> grepText = {gdfs, "grep", "--text", "PUMP=OFF"}, grepC = {"grep", "-c", "PUMP=OFF"},
                             get = {gdfs, "get"}, check = {gdfs, "check"};
    for (const std::string& site : siteFiles) {
        grepText.push_back(site);
        grepC.push_back(site);
        get.push_back(site);
        check.push_back(site);
    }
    get.insert(get.end(), {"1A:9E3F", "--as", "u16le"});
    pair("grep --text over 300 backups (90 MB) beside grep -c", grepText, grepC, runs, dir, "within 3x of grep -c");
    pair("get of one variable from 300 backups beside check of them", get, check, runs, dir, "<= 1x");

    // A field patch across a fleet: 300 devices of one kind (about 300 KB
    // each), every one differing from the others in the first byte of the
    // ten variables the patch changes and in a few other variables; the patch
    // changes two bytes at offset 4 of each of the ten, made from device 0
    // with diff --patch --bytes. Apply writes 300 new files beside cp of them
    // and a sync, which is what it costs to put those bytes on disk at all.
    const fs::path devices = dir / "devices300", fieldPatch = dir / "ten-fields.json",
                   fieldsApplied = dir / "devices-applied", devicesCopied = dir / "devices-copied";
    fs::create_directories(devices);
    fs::create_directories(fieldsApplied);
    fs::create_directories(devicesCopied);
    {
        backupgen::Options o;
        o.count = 10'000;
        o.minSize = 1;
        o.maxSize = 60;
        o.data = backupgen::DataKind::Mixed;
        o.variant = 4242;
        const backupgen::GenFile base = backupgen::generate(o);
        std::vector<std::size_t> fields; // data offsets of ten variables of 8 bytes or more
        for (std::size_t r = 500; r < base.records.size() && fields.size() < 10; r += 900)
            for (std::size_t q = r; q < base.records.size(); ++q)
                if (base.records[q].length >= 8) {
                    fields.push_back(base.records[q].offset + 7);
                    break;
                }
        std::vector<uint8_t> golden;
        for (int k = 0; k < 300; ++k) {
            std::vector<uint8_t> b = base.bytes;
            for (std::size_t at : fields)
                b[at] = static_cast<uint8_t>(k);
            for (int j = 0; j < 5; ++j) // some other variables of this device's own
                b[base.records[static_cast<std::size_t>((k * 31 + j * 1999) % 10'000)].offset + 7] ^= 0x77;
            if (k == 0)
                golden = b;
            write(devices / ("device-" + std::to_string(k) + ".gdfs"), b);
        }
        for (std::size_t at : fields) {
            golden[at + 4] ^= 0xFF;
            golden[at + 5] ^= 0x0F;
        }
        write(dir / "device-0-edited.gdfs", golden);
        runOnce({gdfs, "diff", "--patch", "--bytes", (devices / "device-0.gdfs").string(),
                 (dir / "device-0-edited.gdfs").string(), "-o", fieldPatch.string()});
    }
    std::vector<std::string> applyFields = {gdfs, "apply", fieldPatch.string()};
    std::string cpSync = "cp";
    for (int k = 0; k < 300; ++k) {
        const std::string device = (devices / ("device-" + std::to_string(k) + ".gdfs")).string();
        applyFields.push_back(device);
        cpSync += " '" + device + "'";
    }
    applyFields.insert(applyFields.end(), {"-o", fieldsApplied.string()});
    cpSync += " '" + devicesCopied.string() + "' && sync";
    pair("apply of a 10-field byte-run patch to 300 backups beside cp of them and sync", applyFields,
         {"bash", "-c", cpSync}, runs, dir, "<= 2x");

    // The same patch with --exact: into a folder, and in place on a copy of
    // the fleet, where each run undoes the one before (apply, then -R).
    std::vector<std::string> applyExactOut = applyFields;
    applyExactOut.insert(applyExactOut.begin() + 2, "--exact");
    pair("apply --exact of a 10-field byte-run patch to 300 backups into a folder beside cp of them and sync",
         applyExactOut, {"bash", "-c", cpSync}, runs, dir, "<= 2x");
    const fs::path inPlace = dir / "devices-in-place";
    fs::remove_all(inPlace);
    fs::copy(devices, inPlace);
    std::string applyExactInPlace = "read -r n < '" + (dir / "in-place.n").string() + "' 2>/dev/null || n=0; echo $((n + 1)) > '" +
                                    (dir / "in-place.n").string() + "'; r=; [ $((n % 2)) = 1 ] && r=-R; exec '" + gdfs +
                                    "' apply --exact --in-place $r '" + fieldPatch.string() + "'";
    for (int k = 0; k < 300; ++k)
        applyExactInPlace += " '" + (inPlace / ("device-" + std::to_string(k) + ".gdfs")).string() + "'";
    pair("apply --exact of a 10-field byte-run patch to 300 backups in place beside cp of them and sync",
         {"bash", "-c", applyExactInPlace}, {"bash", "-c", cpSync}, runs, dir, "<= 2x");

    // One byte set in place in the 164 MB file: with a second hard link it is
    // rewritten in place (its copy holds only the changed range), without one
    // it is replaced through a new file. Each run sets another value.
    const fs::path linked = dir / "big-linked.gdfs", plain = dir / "big-plain.gdfs";
    fs::copy_file(big, linked, fs::copy_options::overwrite_existing);
    fs::remove(dir / "big-linked-2.gdfs"); // left by an earlier run with --keep
    fs::create_hard_link(linked, dir / "big-linked-2.gdfs");
    fs::copy_file(big, plain, fs::copy_options::overwrite_existing);
    auto setOneByte = [&](const fs::path& file) {
        const std::string counter = (dir / (file.filename().string() + ".n")).string();
        return std::vector<std::string>{
            "bash", "-c",
            "read -r n < '" + counter + "' 2>/dev/null || n=0; echo $((n + 1)) > '" + counter + "'; exec '" + gdfs +
                "' set '" + file.string() + "' --record 0 --hex \"$(printf '%02X' $((n % 256)))\" --allow-loss --in-place"};
    };
    pair("set --in-place of one byte, 164 MB hard-linked (in place) beside plain (new file renamed)",
         setOneByte(linked), setOneByte(plain), runs, dir, "<= 1.2x");

    // The same one-byte change of record 0's 8192 bytes (same length) in the
    // 164 MB file: with --exact it writes only that byte where it lies; the
    // default saves the whole file. Each run flips between two values.
    const fs::path exactFile = dir / "big-exact.gdfs", wholeFile = dir / "big-whole.gdfs";
    fs::copy_file(big, exactFile, fs::copy_options::overwrite_existing);
    fs::copy_file(big, wholeFile, fs::copy_options::overwrite_existing);
    {
        std::ifstream in(big, std::ios::binary);
        std::vector<uint8_t> value(8192);
        in.seekg(4 + 7);
        in.read(reinterpret_cast<char*>(value.data()), 8192);
        write(dir / "value-0.bin", value);
        value[4096] ^= 0xFF;
        write(dir / "value-1.bin", value);
    }
    auto setSameLength = [&](const fs::path& file, const char* how) {
        const std::string counter = (dir / (file.filename().string() + ".n")).string();
        return std::vector<std::string>{
            "bash", "-c",
            "read -r n < '" + counter + "' 2>/dev/null || n=0; echo $((n + 1)) > '" + counter + "'; exec '" + gdfs +
                "' set '" + file.string() + "' --record 0 --from '" + (dir / "value-").string() +
                "'$((n % 2)).bin " + how + " --in-place"};
    };
    pair("set --exact --in-place of one byte in 164 MB (byte runs) beside set --in-place (whole save)",
         setSameLength(exactFile, "--exact"), setSameLength(wholeFile, "--allow-loss"), runs, dir, "<= 0.05x");

    if (keep.empty())
        fs::remove_all(dir);
    return 0;
}
