// ClaudeStreamEvent::parse over the lines a streaming turn produces: mostly small
// text deltas, with tool starts, permission requests, tool results and usage.
// Every line of a turn goes through it on the main thread; target: a few
// microseconds per line, so a fast-talking agent never backs up the event loop.

#include "Tessivane/agent/ClaudeStreamEvent.h"

#include <benchmark/benchmark.h>

#include <QStringList>

namespace {

QStringList turnLines()
{
    QStringList lines;
    lines << QStringLiteral(R"({"type":"session_info","sessionId":"7c1f0a4e-2b8d-4e55-9a1b-3f0d2c6e8a11"})");
    for (int i = 0; i < 200; ++i) {
        lines << QStringLiteral(R"({"type":"text_delta","text":"Here is part %1 of the answer, with some \u00e9 and a path \/src\/main.cpp. "})")
                     .arg(i);
        if (i % 40 == 0) {
            lines << QStringLiteral(R"({"type":"tool_start","toolName":"Bash"})")
                  << QStringLiteral(R"({"type":"permission_request","toolName":"Bash","input":"{\"command\":\"ls -la \/tmp\",\"description\":\"List files\"}","toolUseId":"toolu_01"})")
                  << QStringLiteral(R"({"type":"tool_result","id":"toolu_01","output":"total 8\ndrwxr-xr-x 2 u u 4096 .\n"})");
        }
    }
    lines << QStringLiteral(R"({"type":"token_usage","inputTokens":15234,"outputTokens":812})");
    return lines;
}

void BM_ParseTurn(benchmark::State &state)
{
    const QStringList lines = turnLines();
    std::size_t events = 0;
    for (auto _ : state) {
        for (const QString &line : lines)
            events += std::size_t(tessivane::ClaudeStreamEvent::parse(line).size());
    }
    benchmark::DoNotOptimize(events);
    state.SetItemsProcessed(state.iterations() * lines.size());
}
BENCHMARK(BM_ParseTurn)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
