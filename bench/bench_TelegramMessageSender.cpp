// Streams a 100 KB agent reply in 10-character deltas through the live message
// sender, against the loopback Bot API over real HTTP and the real continuous
// clock. Reports the Telegram calls made (edits, new messages), and the wall
// time and CPU time per delta; the CPU time leaves out the server's thread.

#include "BenchSupport.h"

#include "Tessivane/base/Settings.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"
#include "Tessivane/telegram/TelegramMessageSender.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <ctime>

namespace {

using namespace tessivane;

// Each iteration gives a new sender the same reply, waiting for every slice to finish before
// passing the next, then finalizes. Client and server are shared by all iterations, so times,
// slices and requests add up over the run and are divided only at the end. The override of the API
// address is in place before the client is created and removed after the counters are read.
// Without TESSIVANE_BENCH_HAS_FAKES the streaming benchmark is not compiled.
const QString kToken = QStringLiteral("123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ");
constexpr qsizetype kReplyBytes = 100 * 1024;
// Cuts the 102,400-character reply into 10,240 slices per iteration.
constexpr qsizetype kDeltaLength = 10;

// Counts CPU time of all threads in the process, which is why the caller has to subtract the
// server's share.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The text is pure ASCII, so cutting by characters also gives exactly that many bytes; the last
// line ends partway.
QString replyText()
{
    static const QString line = QStringLiteral("Here is **bold** text, `code`, and a [link](https://example.com). ");
    QString text;
    while (text.size() < kReplyBytes)
        text += line;
    return text.left(kReplyBytes);
}

#ifdef TESSIVANE_BENCH_HAS_FAKES
void BM_StreamReplyInSmallDeltas(benchmark::State &state)
{
    bench::ThreadedBotApi api;
    api.with([](test::FakeBotApiServer &server) { bench::answerWithMessages(server); });
    qputenv(Settings::kTelegramApiUrl, api.baseUrl().toUtf8());
    auto client = TelegramBotClient::create(kToken, std::make_shared<NetworkAccessFetcher>());
    if (!client) {
        state.SkipWithError("no client");
        return;
    }
    const QString reply = replyText();
    double cpu = 0;
    double wall = 0;
    std::int64_t deltas = 0;
    for (auto _ : state) {
        TelegramMessageSender sender(*client);
        const double serverStart = api.cpuSeconds();
        const double start = processCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        for (qsizetype at = 0; at < reply.size(); at += kDeltaLength) {
            auto result = QCoro::waitFor(sender.streamText(1, reply.mid(at, kDeltaLength)));
            benchmark::DoNotOptimize(result);
            ++deltas;
        }
        // Finalizing falls inside both timings but is not counted as a delta, so its cost is
        // spread over the slices.
        QCoro::waitFor(sender.finalize(1));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        cpu += (processCpuSeconds() - start) - (api.cpuSeconds() - serverStart);
    }
    const auto calls = [&api](const QString &method) {
        // The server is reached only through the callback given to with, here as in the setup
        // above.
        return double(api.with([&](test::FakeBotApiServer &server) { return server.requests(method).size(); }));
    };
    state.counters["edits"] = benchmark::Counter(calls(QStringLiteral("editMessageText")), benchmark::Counter::kAvgIterations);
    state.counters["messages"] = benchmark::Counter(calls(QStringLiteral("sendMessage")), benchmark::Counter::kAvgIterations);
    // Seconds become microseconds per slice: 1.536 s over 30,720 slices gives 50. The check avoids
    // dividing by zero when no slice was sent.
    state.counters["us_per_delta"] = deltas ? wall * 1e6 / double(deltas) : 0;
    state.counters["cpu_us_per_delta"] = deltas ? cpu * 1e6 / double(deltas) : 0;
    qunsetenv(Settings::kTelegramApiUrl);
}
BENCHMARK(BM_StreamReplyInSmallDeltas)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

} // namespace

int main(int argc, char **argv)
{
    return tessivane::bench::runBenchmarks(argc, argv);
}
