// What the commands that work on a fleet of backups share (get, grep,
// apply): the files named, folders walked with -r, each file's records as
// they lie, with the one rule for a file that cannot be read (its own row
// says so, on stderr too, and the next file goes on), and files worked on
// side by side yet reported in order.
#pragma once

#include "Platform.h"

#include <CLI/CLI.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace cli {

struct TFleetArgs {
    std::vector<std::string> files;
    bool recursive = false;
    std::vector<std::string> include;
};

// -r and --include, with the same help everywhere.
void addFleetOptions(CLI::App& cmd, TFleetArgs& a);

// One file to read, or a name that gave none: then `error` says why.
struct TFleetFile {
    std::string path;
    std::string error;
};

// Each FILE as named (also one --include leaves out); with -r each folder's
// backups, their names sorted, at any depth. Throws UsageError for two
// standard inputs.
std::vector<TFleetFile> fleetFiles(const TFleetArgs& a);

// * any run of characters, ? any one; ASCII letters in any case.
bool globMatches(std::string_view glob, std::string_view name);

// Where a record lies and what a save makes of it.
enum class TRecordPlace { Listed, Dropped, Uncounted };

struct TFleetRecord {
    int32_t index;
    uint8_t block;
    uint16_t unit;
    std::size_t data;   // offset of its data in the file
    std::size_t length; // as stored
    TRecordPlace place;
};

// A backup's bytes and its records in file order: the counted ones up to any
// damage, then the records past the header's count when the bytes after the
// last counted record are nothing but whole records.
class TFleetBackup {
public:
    // Throws what reading the file throws.
    explicit TFleetBackup(const std::string& path);

    std::span<const uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }
    // Empty for a whole file; else what is wrong, without the file's name.
    const std::string& damage() const { return damage_; }

    // Every record; `withPlaces` tells dropped duplicates from listed ones
    // (else each counted one is Listed). visit returns false to stop.
    void forEach(bool withPlaces, const std::function<bool(const TFleetRecord&)>& visit) const;

private:
    TFileBytes bytes_;
    std::string damage_;
    int32_t count_ = 0;      // counted records that are whole
    std::size_t end_ = 0;    // where they end
    bool uncounted_ = false; // whole records fill the rest of the file
};

// A file's failure on stderr as "gdfs: MESSAGE", after what stdout holds.
void complainAbout(const std::string& message);

// Runs work(i) for i from 0 to n - 1 on up to `threads` threads at once and
// hands each result to report(i, result) on this thread, in order, as soon as
// it and those before it are done. Saves of a fleet's files wait mostly on
// the disk's flushes, which then overlap. Once a signal is held no further
// item starts (and none is reported), so the program stops as soon as the
// saves under way have ended. What work or report throws is thrown here,
// after every thread has stopped.
template <typename Work, typename Report>
void inOrder(std::size_t n, unsigned threads, Work&& work, Report&& report)
{
    using Result = std::invoke_result_t<Work&, std::size_t>;
    if (threads <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n && !os::InterruptPending(); ++i) {
            Result r = work(i);
            report(i, r);
        }
        return;
    }
    std::vector<std::optional<Result>> done(n);
    std::vector<std::exception_ptr> failed(n);
    std::mutex m;
    std::condition_variable cv;
    std::size_t next = 0, running = 0;
    bool stop = false;
    auto worker = [&] {
        std::unique_lock lock(m);
        while (!stop && next < n && !os::InterruptPending()) {
            const std::size_t i = next++;
            lock.unlock();
            std::optional<Result> r;
            std::exception_ptr e;
            try {
                r.emplace(work(i));
            } catch (...) {
                e = std::current_exception();
            }
            lock.lock();
            done[i] = std::move(r);
            failed[i] = e;
            cv.notify_all();
        }
        --running;
        cv.notify_all();
    };
    std::vector<std::thread> pool;
    {
        const std::lock_guard lock(m);
        try {
            for (unsigned t = 0; t < threads && t < n; ++t) {
                pool.emplace_back(worker);
                ++running;
            }
        } catch (const std::system_error&) {
            // No more threads to be had: those there are do it all.
        }
    }
    auto finish = [&] {
        {
            const std::lock_guard lock(m);
            stop = true;
        }
        for (std::thread& t : pool)
            t.join();
    };
    if (pool.empty()) {
        finish();
        inOrder(n, 1, work, report);
        return;
    }
    try {
        for (std::size_t i = 0; i < n; ++i) {
            std::unique_lock lock(m);
            // Done, or never to be: the workers have all stopped.
            cv.wait(lock, [&] { return done[i] || failed[i] || running == 0; });
            if (failed[i])
                std::rethrow_exception(failed[i]);
            if (!done[i])
                break;
            Result r = std::move(*done[i]);
            done[i].reset();
            lock.unlock();
            report(i, r);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

} // namespace cli
