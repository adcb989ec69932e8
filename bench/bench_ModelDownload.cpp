// A model download of up to a gigabyte from the loopback model host, which makes
// the body up piece by piece as the socket drains: the file goes straight to
// disk, so the process's memory stays flat whatever the size. Reports the peak
// resident memory during the download and its growth over the resident memory
// before it (both in MiB); the growth should stay a few MiB.

#include "BenchSupport.h"

#include "Tessivane/voice/NetworkAccessDownloadManager.h"

#ifdef TESSIVANE_BENCH_HAS_FAKES
#include "support/FakeModelHost.h"
#endif

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <fstream>

namespace {

using namespace tessivane;

#ifdef TESSIVANE_BENCH_HAS_FAKES
// The last bytes on disk are the host's: the whole body arrived in order.
bool tailMatches(const QString &path, std::int64_t size)
{
    QFile file(path);
    constexpr std::int64_t kTail = 4096;
    if (!file.open(QIODevice::ReadOnly) || !file.seek(size - kTail))
        return false;
    const QByteArray tail = file.read(kTail);
    if (tail.size() != kTail)
        return false;
    for (std::int64_t i = 0; i < kTail; ++i) {
        if (tail[qsizetype(i)] != test::FakeModelHost::byteAt(size - kTail + i))
            return false;
    }
    return true;
}

void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

QCoro::Task<bool> downloadAll(DownloadStream stream)
{
    while (auto event = co_await stream.next()) {
        if (!*event)
            co_return false;
    }
    co_return true;
}

void BM_ModelDownloadToDisk(benchmark::State &state)
{
    const std::int64_t size = state.range(0) * 1024 * 1024;
    test::FakeModelHost host;
    host.listen();
    host.serve(QStringLiteral("/ggml-medium.bin"), test::HostedFile::generated(size));
    const QUrl url(host.baseUrl() + QStringLiteral("/ggml-medium.bin"));
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("models/ggml-medium.bin"));
    NetworkAccessDownloadManager manager;
    double peakMiB = 0;
    double growthMiB = 0;

    for (auto _ : state) {
        QFile::remove(destination);
        const long before = bench::statusKiB("VmRSS");
        resetPeakRss();
        const bool ok = QCoro::waitFor(downloadAll(manager.download(url, destination, size)));
        const long peak = bench::statusKiB("VmHWM");
        if (!ok || QFile(destination).size() != size || !tailMatches(destination, size)) {
            state.SkipWithError("download failed");
            break;
        }
        peakMiB = std::max(peakMiB, peak / 1024.0);
        growthMiB = std::max(growthMiB, (peak - before) / 1024.0);
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["peak_rss_MiB"] = peakMiB;
    state.counters["rss_growth_MiB"] = growthMiB;
}

BENCHMARK(BM_ModelDownloadToDisk)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
#endif

} // namespace

int main(int argc, char **argv)
{
    return tessivane::bench::runBenchmarks(argc, argv);
}
