// Speed of the hex view: one full repaint, and one byte typed at the start of 16 MB.
#include "TMPHexEditor.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QScrollBar>

#include <benchmark/benchmark.h>

namespace {

constexpr qint64 kSixteenMegabytes = 16 << 20;

void fill(TMPHexEditor& w, qint64 n)
{
    QByteArray d(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        d[i] = char((i * 7) & 0xFF);
    w.setDataSize(n);
    w.SetBytes(0, reinterpret_cast<const quint8*>(d.constData()), n);
}

void key(QWidget* w, Qt::Key k, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
}

// Every visible line full, a selection across the middle and some changed bytes.
void BM_PaintViewport(benchmark::State& state)
{
    TMPHexEditor w;
    w.resize(785, 329);
    fill(w, kSixteenMegabytes);
    w.show();
    w.verticalScrollBar()->setValue(1000);
    w.SelectBytes(1000 * 16 + 20, 1000 * 16 + 90);
    QImage img(w.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        w.viewport()->render(&img);
        benchmark::DoNotOptimize(img.constBits());
    }
}
BENCHMARK(BM_PaintViewport)->Unit(benchmark::kMillisecond);

// Two hex digits in insert mode make one new byte in front of 16 MB.
void BM_TypeByteAtStartOf16MB(benchmark::State& state)
{
    TMPHexEditor w;
    w.resize(785, 329);
    fill(w, kSixteenMegabytes);
    w.show();
    for (auto _ : state) {
        w.SetCursorPos(0);
        key(&w, Qt::Key_4, QStringLiteral("4"));
        key(&w, Qt::Key_1, QStringLiteral("1"));
        QCoreApplication::processEvents();
    }
    state.counters["size_MB"] = double(w.DataSize()) / (1 << 20);
}
BENCHMARK(BM_TypeByteAtStartOf16MB)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
