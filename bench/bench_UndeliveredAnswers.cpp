// What reading the record of undelivered answers costs on the heap at a bot's
// start: a sound record at its bounds (64 answers, 256K characters), and
// records of the largest size read (just under 2 MiB) that no bot wrote, made
// of many small values. Counted: the peak of what operator new holds while the
// record is read, over what it held before (the file's bytes themselves are
// Qt's, outside that count, and at most 2 MiB).

#include "BenchSupport.h"

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/engine/UndeliveredAnswers.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

std::atomic<std::size_t> g_inUse{0};
std::atomic<std::size_t> g_peak{0};

void *counted(std::size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    const std::size_t now = g_inUse += malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void uncounted(void *p) noexcept
{
    if (!p)
        return;
    g_inUse -= malloc_usable_size(p);
    std::free(p);
}

} // namespace

void *operator new(std::size_t size) { return counted(size); }
void *operator new[](std::size_t size) { return counted(size); }
void operator delete(void *p) noexcept { uncounted(p); }
void operator delete[](void *p) noexcept { uncounted(p); }
void operator delete(void *p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void *p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace tessivane;

// The record's bytes: 0 a sound one at the bounds; 1 empty objects; 2 small
// entries; 3 numbers; each of those three filled to just under 2 MiB.
QByteArray recordOfKind(int kind)
{
    const QByteArray head = R"({"version":1,"bot":"123456789","answers":[)";
    QByteArray bytes = head;
    if (kind == 0) {
        const QByteArray text(qsizetype(UndeliveredAnswers::kMaxKeptLength / qsizetype(UndeliveredAnswers::kMaxAnswers)),
                              'a');
        for (std::size_t i = 0; i < UndeliveredAnswers::kMaxAnswers; ++i)
            bytes += QByteArray(i ? "," : "") + R"({"chat":111,"user":111,"text":")" + text + "\"}";
        return bytes + "]}";
    }
    const QByteArray item = kind == 1 ? QByteArray("{},") : kind == 2 ? QByteArray(R"({"chat":1,"user":1},)")
                                                                      : QByteArray("1,");
    const qsizetype room = UndeliveredAnswers::kMaxFileBytes - head.size() - 8;
    bytes.reserve(UndeliveredAnswers::kMaxFileBytes);
    while (bytes.size() + item.size() <= room)
        bytes += item;
    bytes.chop(1);
    return bytes + "]}";
}

void BM_ReadRecord(benchmark::State &state)
{
    const int kind = int(state.range(0));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("undelivered_answers.json"));
    const QByteArray bytes = recordOfKind(kind);
    std::size_t growth = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!writeFileAtomically(path, bytes)) {
            state.SkipWithError("could not write the record");
            return;
        }
        UndeliveredAnswers store(path, QStringLiteral("123456789"), [](const QString &) {});
        const std::size_t before = g_inUse.load();
        g_peak = before;
        state.ResumeTiming();
        store.load();
        state.PauseTiming();
        growth = std::max(growth, g_peak.load() - before);
        kept = store.answers().size();
        state.ResumeTiming();
    }
    state.counters["file_KiB"] = double(bytes.size()) / 1024.0;
    state.counters["peak_heap_KiB"] = double(growth) / 1024.0;
    state.counters["answers_kept"] = double(kept);
}
BENCHMARK(BM_ReadRecord)->ArgName("kind")->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return tessivane::bench::runBenchmarks(argc, argv);
}
