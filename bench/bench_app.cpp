// Process (the whole load through the window) beside the bare reader on the
// same bytes, Process onto a list that already holds the same file, the peak
// memory of each load, and the time from selecting an 8192-byte row to the
// hex view painted.
// Prints one line per figure; run with QT_QPA_PLATFORM=offscreen.
#include "BackupFile.h"
#include "BackupFormat.h"
#include "BackupGen.h"
#include "Main.h"
#include "TApplication.h"
#include "TListView.h"
#include "TMPHexEditor.h"

#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

long currentRssMb()
{
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096 / (1024 * 1024);
}

// The kernel's high-water mark of resident memory, which can be reset so that
// each case shows its own peak; without that, the peak since the start.
bool resetPeak()
{
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return bool(f);
}

long peakRssMb()
{
    std::ifstream f("/proc/self/status");
    std::string key;
    long kb = -1;
    while (f >> key) {
        if (key == "VmHWM:") {
            f >> kb;
            return kb / 1024;
        }
        f.ignore(1 << 16, '\n');
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

struct Figures {
    double bare = 0;
    double process = 0; // the handler, onto an empty list
    double idle = 0;    // the same until the window has handled what the load queued
    double reload = 0;  // the handler, onto a list holding the same file
    double reloadIdle = 0;
    int rows = 0;
    long rssBefore = 0; // with the list empty
    long peak = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of three runs each: a single cold run swings by a factor of three
// on a shared machine.
Figures measure(TForm1& form, const QString& emptyFile, const QString& file, bool reload)
{
    constexpr int Runs = 3;
    Figures f{};
    std::vector<double> bare, process, idle, again, againIdle;
    form.Edit1->setText(emptyFile);
    form.Button1Click();
    settle();
    {
        const TFileBytes bytes = ReadWholeFile(file.toStdString());
        for (int run = 0; run < Runs; ++run) {
            TVariableTable table;
            const auto t0 = Clock::now();
            ReadBackup(bytes, table);
            bare.push_back(secondsSince(t0));
        }
    }
    f.rssBefore = currentRssMb();
    resetPeak();
    for (int run = 0; run < Runs; ++run) {
        // Throw the previous working copy away first, so the first figure is
        // a load onto an empty list.
        form.Edit1->setText(emptyFile);
        form.Button1Click();
        settle();
        form.Edit1->setText(file);
        auto t0 = Clock::now();
        form.Button1Click();
        process.push_back(secondsSince(t0));
        settle();
        idle.push_back(secondsSince(t0));
        f.rows = form.variables->Count();
        if (reload) {
            t0 = Clock::now();
            form.Button1Click();
            again.push_back(secondsSince(t0));
            settle();
            againIdle.push_back(secondsSince(t0));
            if (form.variables->Count() != f.rows)
                f.rows = -1;
        }
    }
    f.peak = peakRssMb();
    f.bare = median(bare);
    f.process = median(process);
    f.idle = median(idle);
    if (reload) {
        f.reload = median(again);
        f.reloadIdle = median(againIdle);
    }
    return f;
}

bool writeFile(const QString& path, const std::vector<uint8_t>& bytes)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly) &&
           out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
               static_cast<qint64>(bytes.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    QTemporaryDir dir;
    TForm1 form;
    form.show();
    settle();
    bool ok = true;
    const QString emptyFile = dir.filePath(QStringLiteral("empty.gdfs"));
    if (!writeFile(emptyFile, std::vector<uint8_t>(4, 0)))
        return 1;
    if (!resetPeak())
        std::printf("(the peak cannot be reset here: each peak is the highest since the start)\n");

    struct Case {
        const char* name;
        int32_t count;
        int32_t size;
        double limit;    // Process, seconds
        long peakLimit;  // MB, 0: none
        bool reload;     // also load it onto itself
    };
    const Case cases[] = {
        {"1000000 x 16 bytes", 1000000, 16, 1.5, 215, true},
        {"4000000 x 16 bytes", 4000000, 16, 1.5, 400, false},
        {"20000 x 8192 bytes", 20000, 8192, 1.0, 0, false},
    };
    for (const Case& c : cases) {
        const QString file = dir.filePath(QStringLiteral("bench.gdfs"));
        {
            backupgen::Options o;
            o.count = c.count;
            o.minSize = o.maxSize = c.size;
            // The generator's own copy is gone before anything is measured.
            if (!writeFile(file, backupgen::generate(o).bytes)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                return 1;
            }
        }
        const Figures f = measure(form, emptyFile, file, c.reload);
        const bool pass = f.process <= c.limit && f.process <= 10 * f.bare && f.rows == c.count;
        ok = ok && pass;
        std::printf("%-20s Process %.3f s (limit %.1f s), bare reader %.3f s (medians of 3), ratio %.1fx (limit 10x), "
                    "until idle %.3f s, rows %d, resident %ld MB -> %ld MB  %s\n",
                    c.name, f.process, c.limit, f.bare, f.process / f.bare, f.idle, f.rows, f.rssBefore,
                    currentRssMb(), pass ? "ok" : "SLOW");
        if (c.reload) {
            const bool reloadOk = f.reload <= 1.0 && f.reload <= 1.2 * f.process;
            ok = ok && reloadOk;
            std::printf("%-20s Process onto the same file loaded %.3f s (limit 1.0 s), %.2fx the load onto an empty "
                        "list (limit 1.2x), until idle %.3f s  %s\n",
                        c.name, f.reload, f.reload / f.process, f.reloadIdle, reloadOk ? "ok" : "SLOW");
        }
        if (c.peakLimit > 0) {
            const bool memOk = f.peak <= c.peakLimit;
            ok = ok && memOk;
            std::printf("%-20s peak resident memory %ld MB (limit %ld MB)  %s\n", c.name, f.peak, c.peakLimit,
                        memOk ? "ok" : "TOO MUCH");
        } else {
            std::printf("%-20s peak resident memory %ld MB\n", c.name, f.peak);
        }
    }

    // The last load is the 8192-byte one: select rows and grab the window,
    // which paints the hex view with the new bytes.
    double worst = 0;
    for (int i = 0; i < 20; ++i) {
        const int row = (i * 997) % form.variables->Count();
        const auto t0 = Clock::now();
        form.variables->SetSelected(row, true);
        const QPixmap shot = form.hexedit->grab();
        const double ms = secondsSince(t0) * 1000;
        if (shot.isNull() || form.hexedit->DataSize() != 8192) {
            std::fprintf(stderr, "row %d was not shown\n", row);
            return 1;
        }
        worst = std::max(worst, ms);
    }
    const bool selOk = worst < 20;
    ok = ok && selOk;
    std::printf("%-20s select an 8192-byte row and paint: worst of 20 %.2f ms (limit 20 ms)  %s\n", "hex view", worst,
                selOk ? "ok" : "SLOW");
    return ok ? 0 : 1;
}
