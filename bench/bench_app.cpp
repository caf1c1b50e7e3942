// Process (the whole load through the window) beside the bare reader on the
// same bytes, Process onto a list that already holds the same file, the peak
// memory of each load, and the time from selecting an 8192-byte row to the
// hex view painted. For every key the format allows (16,777,216 variables)
// also what a user does next: the progress bar, jumping to the last row,
// adding at row 0 and at the end, saving, loading again.
// Prints one line per figure; run with QT_QPA_PLATFORM=offscreen.
#include "BackupFile.h"
#include "BackupFormat.h"
#include "BackupGen.h"
#include "Main.h"
#include "TApplication.h"
#include "TListView.h"
#include "TMPHexEditor.h"

#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollBar>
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

// User and system time of the whole process: on a shared machine the wall
// clock also counts the time other programs had the processor.
double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
    double cpu = 0;     // processor time of that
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
    std::vector<double> bare, process, idle, cpu, again, againIdle;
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
        const double cpu0 = cpuSeconds();
        auto t0 = Clock::now();
        form.Button1Click();
        process.push_back(secondsSince(t0));
        settle();
        idle.push_back(secondsSince(t0));
        cpu.push_back(cpuSeconds() - cpu0);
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
    f.cpu = median(cpu);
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

// One step of the checks below: its time, and whether it did what it should.
bool step(const char* what, double seconds, bool right, const std::string& detail = {})
{
    std::printf("%-20s %-44s %.3f s  %s%s%s\n", "key space", what, seconds, right ? "ok" : "WRONG",
                detail.empty() ? "" : ": ", detail.c_str());
    return right;
}

// The whole key space less the 256 keys of unit 0xFFFF and key 00:0000, so
// that an add lands at the very end (after walking every row) or at row 0.
std::vector<uint8_t> withRoomToAdd(const QString& file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = in.readAll();
    const auto* p = reinterpret_cast<const uint8_t*>(all.constData());
    std::vector<uint8_t> out;
    int32_t kept = 0;
    backupgen::putInt32LE(out, 0);
    for (qsizetype at = 4; at + 7 <= all.size();) {
        const uint16_t unit = static_cast<uint16_t>(p[at + 1] | p[at + 2] << 8);
        const qsizetype next = at + 7 + (p[at + 3] | p[at + 4] << 8 | p[at + 5] << 16 | p[at + 6] << 24);
        if (unit != 0xFFFF && !(p[at] == 0 && unit == 0)) {
            out.insert(out.end(), p + at, p + next);
            ++kept;
        }
        at = next;
    }
    backupgen::setInt32LE(out, 0, kept);
    return out;
}

void pressKey(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods)
{
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods);
    QCoreApplication::sendEvent(w, &release);
}

bool add(TForm1& form, const char* block, const char* unit, double& seconds)
{
    form.Edit3->setText(QString::fromLatin1(block));
    form.Edit4->setText(QString::fromLatin1(unit));
    const auto t0 = Clock::now();
    form.Button6Click();
    settle();
    seconds = secondsSince(t0);
    return true;
}

bool keySpaceChecks(TForm1& form, const QTemporaryDir& dir, const QString& file, double bare)
{
    bool ok = true;
    const int all = 1 << 24;
    // The progress bar moves while the file is read.
    int moves = 0;
    const auto counting = QObject::connect(form.probar, &QProgressBar::valueChanged, [&](int) { ++moves; });
    form.Edit1->setText(file);
    auto t0 = Clock::now();
    form.Button1Click();
    settle();
    double s = secondsSince(t0);
    QObject::disconnect(counting);
    const long afterFirst = currentRssMb();
    ok = step("load, progress bar", s, moves >= 100 && form.probar->value() == 0 && form.variables->Count() == all,
              std::to_string(moves) + " moves") && ok;

    // Ctrl+End: the last row selected, shown in the list and the hex view.
    form.variables->setFocus();
    t0 = Clock::now();
    pressKey(form.variables, Qt::Key_End, Qt::ControlModifier);
    settle();
    form.grab();
    s = secondsSince(t0);
    QScrollBar* bar = form.variables->verticalScrollBar();
    ok = step("Ctrl+End to the last row, painted", s,
              form.variables->Selected() == all - 1 && bar->value() == bar->maximum() &&
                  form.hexedit->DataSize() == 1) && ok;

    // Every key is listed, so adding one selects the row that holds it.
    ok = add(form, "00", "0000", s) &&
         step("Add 00:0000 (listed: selects row 0)", s, form.variables->Count() == all && form.variables->Selected() == 0) &&
         ok;

    form.Edit2->setText(dir.filePath(QStringLiteral("saved.gdfs")));
    resetPeak();
    t0 = Clock::now();
    form.Button3Click();
    s = secondsSince(t0);
    const qint64 savedSize = QFileInfo(form.Edit2->text()).size();
    const long savePeak = peakRssMb();
    // Written as it is made: about what reading it costs, and no second copy in memory.
    char saveFigures[160];
    std::snprintf(saveFigures, sizeof saveFigures,
                  "%lld bytes, %.1fx the bare reader (limit 2.5x), peak %ld MB (limit 550 MB)",
                  static_cast<long long>(savedSize), s / bare, savePeak);
    ok = step("Save", s, savedSize == QFileInfo(file).size() && s <= 2.5 * bare && savePeak <= 550, saveFigures) && ok;

    // Loading again gives the first load's memory back.
    t0 = Clock::now();
    form.Button1Click();
    settle();
    s = secondsSince(t0);
    const long afterSecond = currentRssMb();
    ok = step("load again, memory", s, afterSecond <= afterFirst + 16,
              std::to_string(afterFirst) + " MB after the first, " + std::to_string(afterSecond) + " after the second") &&
         ok;

    // Room for two new keys: one lands at row 0, one after every row.
    const QString roomy = dir.filePath(QStringLiteral("roomy.gdfs"));
    if (!writeFile(roomy, withRoomToAdd(file)))
        return false;
    form.Edit1->setText(roomy);
    form.Button1Click();
    settle();
    const int rows = form.variables->Count();
    ok = add(form, "00", "0000", s) &&
         step("Add 00:0000 at row 0", s,
              form.variables->Count() == rows + 1 && form.variables->Selected() == 0 &&
                  form.variables->SubItem(0, 0) == QStringLiteral("0x0000")) &&
         ok;
    ok = add(form, "00", "FFFF", s) &&
         step("Add 00:FFFF at the end", s,
              form.variables->Count() == rows + 2 && form.variables->Selected() == rows + 1 &&
                  form.variables->SubItem(rows + 1, 0) == QStringLiteral("0xFFFF")) &&
         ok;
    return ok;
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
        double limit;       // Process until idle, seconds
        long peakLimit;     // MB, 0: none
        double reloadLimit; // Process onto the same file, seconds; 0: not measured
        double reloadRatio; // ... against the load onto an empty list
    };
    const Case cases[] = {
        {"1000000 x 16 bytes", 1000000, 16, 0.5, 215, 1.0, 1.2},
        {"4000000 x 16 bytes", 4000000, 16, 1.5, 400, 0, 0},
        // Every block and unit once: the most variables a backup can hold.
        {"16777216 x 1 byte", 1 << 24, 1, 2.0, 600, 2.0, 1.1},
        {"20000 x 8192 bytes", 20000, 8192, 1.0, 0, 0, 0},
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
        const Figures f = measure(form, emptyFile, file, c.reloadLimit > 0);
        const bool pass = f.idle <= c.limit && f.process <= 10 * f.bare && f.rows == c.count;
        ok = ok && pass;
        std::printf("%-20s Process %.3f s, bare reader %.3f s (medians of 3), ratio %.1fx (limit 10x), "
                    "until idle %.3f s (limit %.1f s; processor time %.3f s), rows %d, resident %ld MB -> %ld MB  %s\n",
                    c.name, f.process, f.bare, f.process / f.bare, f.idle, c.limit, f.cpu, f.rows, f.rssBefore,
                    currentRssMb(), pass ? "ok" : "SLOW");
        if (c.reloadLimit > 0) {
            const bool reloadOk = f.reloadIdle <= c.reloadLimit && f.reloadIdle <= c.reloadRatio * f.idle;
            ok = ok && reloadOk;
            std::printf("%-20s Process onto the same file loaded: until idle %.3f s (limit %.1f s), %.2fx the load "
                        "onto an empty list (limit %.1fx); the handler %.3f s  %s\n",
                        c.name, f.reloadIdle, c.reloadLimit, f.reloadIdle / f.idle, c.reloadRatio, f.reload,
                        reloadOk ? "ok" : "SLOW");
        }
        if (c.peakLimit > 0) {
            const bool memOk = f.peak <= c.peakLimit;
            ok = ok && memOk;
            std::printf("%-20s peak resident memory %ld MB (limit %ld MB)  %s\n", c.name, f.peak, c.peakLimit,
                        memOk ? "ok" : "TOO MUCH");
        } else {
            std::printf("%-20s peak resident memory %ld MB\n", c.name, f.peak);
        }
        if (c.count == (1 << 24))
            ok = keySpaceChecks(form, dir, file, f.bare) && ok;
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
