// The variable list filled the way a load fills it: a million rows appended
// one at a time, each after a duplicate check, then shown and painted.
#include "TListView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QString>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

long residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

QString hex(unsigned v, int digits)
{
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

std::unique_ptr<TListView> makeList()
{
    auto list = std::make_unique<TListView>();
    QFont f("Liberation Sans");
    f.setPixelSize(11);
    list->setFont(f);
    list->resize(329, 241);
    list->AddColumn("Block", 100);
    list->AddColumn("Unit", 100);
    list->AddColumn("Size", 100);
    list->AddColumn("Size Decimal", 1, true);
    list->AddColumn("Record Offset", 1, true);
    list->show();
    QCoreApplication::processEvents();
    return list;
}

// What AddItem does per record, with distinct block and unit pairs.
void addRows(TListView& list, int rows)
{
    for (int i = 0; i < rows; ++i) {
        const QString block = hex(unsigned(i) & 0xFF, 2);
        const QString unit = hex(unsigned(i) >> 8 & 0xFFFF, 4);
        if (list.ContainsCaptionAndSubItem0(block, unit))
            continue;
        const int r = list.Insert(-1);
        list.SetCaption(r, block);
        list.AppendSubItem(r, unit);
        list.AppendSubItem(r, QStringLiteral("0x10"));
        list.AppendSubItem(r, QStringLiteral("16"));
        list.AppendSubItem(r, QString::number(i));
    }
}

void BM_LoadRows(benchmark::State& state)
{
    const int rows = int(state.range(0));
    double appendMs = 0, showMs = 0, perRow = 0;
    for (auto _ : state) {
        auto list = makeList();
        const long before = residentBytes();
        QElapsedTimer t;
        t.start();
        addRows(*list, rows);
        appendMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        // back in the event loop: the rows reach the view, which lays out
        // and paints them
        QCoreApplication::processEvents();
        list->viewport()->repaint();
        showMs = double(t.nsecsElapsed()) / 1e6;
        perRow = double(residentBytes() - before) / rows;
        if (list->Count() != rows)
            state.SkipWithError("rows missing");
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
    state.counters["append_ms"] = appendMs;
    state.counters["show_ms"] = showMs;
    state.counters["resident_bytes_per_row"] = perRow;
}
BENCHMARK(BM_LoadRows)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Moving the selection through a long list, as the arrow keys do.
void BM_SelectRow(benchmark::State& state)
{
    auto list = makeList();
    addRows(*list, 1000000);
    QCoreApplication::processEvents();
    int row = 0;
    for (auto _ : state) {
        list->SetSelected(row, true);
        list->MakeVisible(row);
        list->viewport()->repaint();
        row = (row + 99991) % 1000000;
    }
}
BENCHMARK(BM_SelectRow)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
