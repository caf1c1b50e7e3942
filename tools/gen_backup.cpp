// Makes GDFS backup files for tests, benchmarks and bug reports:
//   gen_backup --count 1000 --size-range 0 2000 --duplicates 10 out.gdfs
#include "BackupGen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Printed unchanged by --help; because it is a raw string literal, its quotes and line breaks need
// no escaping.
const char* const Usage = R"(usage: gen_backup [options] OUTPUT

Writes a GDFS backup file to OUTPUT ("-" for standard output).

  --count N            number of records (default 100)
  --size N             every record holds N data bytes (default 16)
  --size-range MIN MAX record sizes uniform in MIN..MAX
  --duplicates N       N records repeat an earlier record's block and unit
  --overlong N         N records hold 8193..16384 bytes (cut to 8192 on loading)
  --data KIND          random (default), text (readable ASCII) or mixed
  --malformed KIND     damage the file:
                         short            fewer than the 4 header bytes
                         negative-count   header count below zero
                         count-too-large  header claims more records than follow
                         cut-head         file ends inside a record's 7-byte head
                         cut-data         file ends inside a record's data
                         negative-length  a record's data length below zero
  --damaged K          record (from 1) hit by cut-head, cut-data or
                       negative-length (default: the last)
  --variant N          which of the files these options describe; the same
                       options and variant always give the same bytes
                       (default 1)
  --help               this text

Block/unit pairs are distinct except for the requested duplicates.
)";

// Every option and output error in main leaves through here with status 2, so a caller can tell
// them from success (0) by the exit code alone.
[[noreturn]] void die(const std::string& msg)
{
    std::fprintf(stderr, "gen_backup: %s\n(try --help)\n", msg.c_str());
    std::exit(2);
}

// Base 0 lets strtoll read "0x10" as 16 and a leading 0 as octal, so "08" stops at '8', leaves
// *end non-zero and is rejected. Empty text, trailing junk, overflow (errno set) and anything
// outside lo..hi all end in die, so callers may cast the result to the narrower type.
long long number(const char* opt, const char* text, long long lo, long long hi)
{
    // next() gives nullptr when the option was the last argument.
    if (text == nullptr)
        die(std::string(opt) + " needs a number");
    char* end = nullptr;
    // strtoll only sets errno on failure, so a stale value left from earlier would otherwise
    // reject good input.
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        die(std::string(opt) + ": \"" + text + "\" is not a number from " + std::to_string(lo) + " to " +
            std::to_string(hi));
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    backupgen::Options o;
    const char* output = nullptr;
    // Upper bound for counts, so that the static_cast<int32_t> below never wraps.
    constexpr long long I32 = 0x7FFFFFFF;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Advancing i here makes the outer loop skip the consumed value; at the end of argv it
        // returns nullptr and leaves i alone.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--help" || a == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (a == "--count") {
            o.count = static_cast<int32_t>(number("--count", next(), 0, I32));
        } else if (a == "--size") {
            // Both bounds become equal, so every record gets exactly N bytes; a later --size or
            // --size-range replaces them, and the last one given wins.
            o.minSize = o.maxSize = static_cast<int32_t>(number("--size", next(), 0, backupgen::MaxData));
        } else if (a == "--size-range") {
            o.minSize = static_cast<int32_t>(number("--size-range", next(), 0, backupgen::MaxData));
            // The lower bound is the MIN just read, so "--size-range 10 5" dies instead of giving
            // an empty range.
            o.maxSize = static_cast<int32_t>(number("--size-range", next(), o.minSize, backupgen::MaxData));
        } else if (a == "--duplicates") {
            o.duplicates = static_cast<int32_t>(number("--duplicates", next(), 0, I32));
        } else if (a == "--overlong") {
            o.overlong = static_cast<int32_t>(number("--overlong", next(), 0, I32));
        } else if (a == "--data") {
            const char* kind = next();
            // A missing kind becomes an empty view, which matches nothing and reaches die.
            const std::string_view k = kind ? kind : "";
            if (k == "random")
                o.data = backupgen::DataKind::Random;
            else if (k == "text")
                o.data = backupgen::DataKind::Text;
            else if (k == "mixed")
                o.data = backupgen::DataKind::Mixed;
            else
                die("--data takes random, text or mixed");
        } else if (a == "--malformed") {
            const char* kind = next();
            bool known = false;
            // A null kind matches no entry, so a missing value gets the same "unknown" message,
            // with empty quotes.
            for (const auto& m : backupgen::MalformedNames)
                if (kind && m.name == std::string_view(kind)) {
                    o.malformed = m.kind;
                    known = true;
                }
            if (!known)
                die("unknown --malformed kind \"" + std::string(kind ? kind : "") + "\"");
        } else if (a == "--damaged") {
            // Records are counted from 1, hence the lower bound.
            o.damaged = static_cast<int32_t>(number("--damaged", next(), 1, I32));
        } else if (a == "--variant") {
            const char* s = next();
            if (s == nullptr)
                die("--variant needs a number");
            char* end = nullptr;
            errno = 0;
            // strtoull accepts a leading '-' and negates in unsigned arithmetic, so "-1" is taken
            // as the largest 64-bit value instead of being refused.
            o.variant = std::strtoull(s, &end, 0);
            if (errno != 0 || end == s || *end != '\0')
                die(std::string("--variant: \"") + s + "\" is not a number");
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            die("unknown option " + std::string(a));
        } else if (output == nullptr) {
            output = argv[i];
        } else {
            die("only one OUTPUT please");
        }
    }
    if (output == nullptr)
        die("no OUTPUT given");

    backupgen::GenFile file;
    try {
        // Errors thrown by generate end like option errors: their message goes to die, with status
        // 2.
        file = backupgen::generate(o);
    } catch (const std::exception& e) {
        die(e.what());
    }

    const bool toStdout = std::string_view(output) == "-";
    // Binary mode keeps the bytes exact on platforms that translate line endings; standard output
    // is used as it is and is never closed.
    std::FILE* out = toStdout ? stdout : std::fopen(output, "wb");
    if (out == nullptr)
        die(std::string("cannot create ") + output + ": " + std::strerror(errno));
    // The chain short-circuits: a short write skips the flush, and the flush surfaces buffered
    // write errors before fclose, which is done only for a real file.
    const bool ok = std::fwrite(file.bytes.data(), 1, file.bytes.size(), out) == file.bytes.size() &&
                    std::fflush(out) == 0 && (toStdout || std::fclose(out) == 0);
    if (!ok)
        die(std::string("cannot write ") + output + ": " + std::strerror(errno));
    // The summary goes to stderr and only for a file, so with "-" standard output carries nothing
    // but the backup bytes.
    if (!toStdout)
        std::fprintf(stderr, "%s: %zu bytes, header claims %d records, %d readable\n", output, file.bytes.size(),
                     file.claimedCount, file.readableRecords);
    return 0;
}
