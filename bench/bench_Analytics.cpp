// A hostile analytics service answers a batch with a 400 that names one event
// 100 000 times. Reports the main thread's CPU time from the upload to the
// batch's end: the answer is read away from the window.

#include "BenchSupport.h"

#include "Tessivane/analytics/AnalyticsClient.h"
#include "Tessivane/base/URLFetching.h"

#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTemporaryDir>

#include <ctime>

namespace {

using namespace tessivane;

// Counts the calling thread alone, so work on other threads and time spent waiting stay out. Both
// readings of a difference must come from the same thread.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The 400 for the first upload, 200 for the rest; no network in between.
class RefusingFetcher final : public URLFetching {
public:
    explicit RefusingFetcher(QByteArray refusal) : m_refusal(std::move(refusal)) {}
    // Good for one request: the next answer clears the flag, so each round has to arm again.
    void arm() { m_refuseNext = true; }

    QCoro::Task<URLFetchOutcome> data(QUrl url, std::stop_token token) override
    {
        URLRequest request;
        request.url = std::move(url);
        return data(std::move(request), std::move(token));
    }
    QCoro::Task<URLFetchOutcome> data(URLRequest request, std::stop_token) override
    {
        URLFetchResult result;
        result.response.url = request.url;
        result.response.statusCode = m_refuseNext ? 400 : 200;
        result.body = m_refuseNext ? m_refusal : QByteArray(R"({"code":200})");
        // Cleared only after status and body have both read it.
        m_refuseNext = false;
        co_return result;
    }

private:
    QByteArray m_refusal;
    bool m_refuseNext = false;
};

QByteArray refusalNamingOneEvent(int mentions)
{
    QByteArray indices = "0";
    // Each further mention adds two bytes: 100000 of them take 1 + 2 * 99999 = 199999, within the
    // reserve.
    indices.reserve(mentions * 2);
    for (int i = 1; i < mentions; ++i)
        indices += ",0";
    return R"({"code":400,"error":"Invalid field values","events_with_invalid_fields":{"time":[)" + indices + "]}}";
}

void BM_RefusalNamingOneEvent(benchmark::State &state)
{
    QTemporaryDir home;
    // Set before QSettings and the client are created, since paths may be derived from it.
    qputenv("HOME", home.path().toUtf8());
    QSettings().clear();
    const int mentions = int(state.range(0));
    auto fetcher = std::make_shared<RefusingFetcher>(refusalNamingOneEvent(mentions));
    AnalyticsClientConfiguration configuration;
    configuration.apiKey = QStringLiteral("bench-key");
    configuration.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9/2/httpapi"));
    configuration.flushQueueSize = 1000;
    AnalyticsClient client(configuration, fetcher);
    // Not armed yet, so anything already queued goes out with a 200 and outside the measurement.
    QCoro::waitFor(client.flush());
    double mainThread = 0;
    for (auto _ : state) {
        for (int i = 0; i < 30; ++i)
            client.track(QStringLiteral("Event"));
        fetcher->arm();
        const double start = threadCpuSeconds();
        // Runs this thread's event loop until the flush ends, so whatever the client does on this
        // thread meanwhile is counted.
        QCoro::waitFor(client.flush());
        mainThread += threadCpuSeconds() - start;
        if (client.queuedCount() != 0)
            state.SkipWithError("the batch is still queued");
    }
    // Mean per round in milliseconds: 0.010 s over 5 rounds gives 2.
    state.counters["main_thread_ms"] =
        benchmark::Counter(mainThread * 1e3 / double(state.iterations()));
    // Built again only for its size, after the timed loop.
    state.counters["answer_bytes"] = double(refusalNamingOneEvent(mentions).size());
}
BENCHMARK(BM_RefusalNamingOneEvent)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

// runBenchmarks creates the Qt application first, which the event loop inside waitFor relies on.
int main(int argc, char **argv)
{
    return tessivane::bench::runBenchmarks(argc, argv);
}
