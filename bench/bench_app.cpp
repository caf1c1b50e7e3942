// Process (the whole load through the window) beside the bare reader on the
// same bytes, peak memory of the million-record load, and the time from
// selecting an 8192-byte row to the hex view painted.
// Prints one line per figure; run with QT_QPA_PLATFORM=offscreen.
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

long peakRssMb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

long currentRssMb()
{
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096 / (1024 * 1024);
}

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

struct Figures {
    double bare;
    double process;
    int rows;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of three runs each: a single cold run swings by a factor of three
// on a shared machine.
Figures loadBoth(TForm1& form, const QString& emptyFile, const QString& file, const backupgen::GenFile& gen)
{
    constexpr int Runs = 3;
    Figures f{};
    std::vector<double> bare, process;
    for (int run = 0; run < Runs; ++run) {
        TVariableTable table;
        const auto t0 = Clock::now();
        ReadBackup(gen.bytes, table);
        bare.push_back(secondsSince(t0));
    }
    for (int run = 0; run < Runs; ++run) {
        // Throw the previous working copy away first, so each figure is one load.
        form.Edit1->setText(emptyFile);
        form.Button1Click();
        settle();
        form.Edit1->setText(file);
        const auto t0 = Clock::now();
        form.Button1Click();
        process.push_back(secondsSince(t0));
        f.rows = form.variables->Count();
        settle();
    }
    f.bare = median(bare);
    f.process = median(process);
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

    struct Case {
        const char* name;
        int32_t count;
        int32_t size;
        double limit;
    };
    const Case cases[] = {{"1000000 x 16 bytes", 1000000, 16, 1.5}, {"20000 x 8192 bytes", 20000, 8192, 1.0}};
    for (const Case& c : cases) {
        backupgen::Options o;
        o.count = c.count;
        o.minSize = o.maxSize = c.size;
        const backupgen::GenFile gen = backupgen::generate(o);
        const QString file = dir.filePath(QStringLiteral("bench.gdfs"));
        if (!writeFile(file, gen.bytes)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        const long rssBefore = currentRssMb();
        const Figures f = loadBoth(form, emptyFile, file, gen);
        const bool pass = f.process < c.limit && f.process < 10 * f.bare && f.rows == c.count;
        ok = ok && pass;
        std::printf("%-20s Process %.3f s (limit %.1f s), bare reader %.3f s (medians of 3), ratio %.1fx (limit 10x), rows %d, "
                    "resident %ld MB -> %ld MB, peak %ld MB  %s\n",
                    c.name, f.process, c.limit, f.bare, f.process / f.bare, f.rows, rssBefore, currentRssMb(),
                    peakRssMb(), pass ? "ok" : "SLOW");
        if (c.count == 1000000) {
            const bool memOk = peakRssMb() < 600;
            ok = ok && memOk;
            std::printf("%-20s peak resident memory %ld MB (limit 600 MB)  %s\n", c.name, peakRssMb(),
                        memOk ? "ok" : "TOO MUCH");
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
