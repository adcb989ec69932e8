// TelegramHTMLFormatter::format over 1 MB (UTF-8) of mixed Markdown of the kind
// the agent writes: paragraphs with every inline construct, headings, quotes,
// lists, tables and fenced code blocks. Target: well under 100 ms.

#include "Tessivane/telegram/TelegramHTMLFormatter.h"

#include <benchmark/benchmark.h>

#include <QString>

namespace {

using namespace Qt::StringLiterals;

// Three benchmarks time one formatter call each on text built before the loop, so the timed part
// is the conversion and the freeing of its result. Two inputs repeat the same mixed sample to
// different sizes; the third stacks up openers with no matching close. DoNotOptimize keeps the
// unused result from being discarded, and throughput is reckoned in UTF-8 bytes although the
// strings hold UTF-16.
constexpr qsizetype kOneMegabyte = 1024 * 1024;

// Appends whole copies until the byte count is reached, so the result meets the request or
// overshoots by less than one copy: with a 900-byte sample, 4096 would give five copies, 4500
// bytes.
QString mixedMarkdown(qsizetype utf8Bytes)
{
    static const QString sample = QStringLiteral(
        "## Summary of **changes** in `src/main.cpp`\n"
        "\n"
        "I looked at the *build* and found that __two__ targets fail: a < b && c > d, see "
        "[the docs](https://example.com/docs?a=1&b=2) and ![diagram](pic.png). ~~Old text~~ "
        "replaced; snake__case__name stays a_b_c.\n"
        "\n"
        "> Note: the **cache** is *not* cleared & must be <rebuilt>.\n"
        ">> nested quote\n"
        "\n"
        "- item one with `inline code`\n"
        "- item **two** and * a star\n"
        "1. first step\n"
        "2. second step — caf\u00E9 \u4E2D\u6587 \U0001F600\n"
        "\n"
        "| col | value |\n"
        "|-----|-------|\n"
        "| a   | <1>   |\n"
        "\n"
        "```cpp\n"
        "int main() {\n"
        "    if (a < b && c > d) { return **p; } // *not* bold\n"
        "    return 0;\n"
        "}\n"
        "```\n"
        "\n"
        "~~~py\n"
        "print(\"x\" * 3)\n"
        "~~~\n"
        "\n"
        "Inline fence ```text``` and an unclosed **bold and [link](broken\n"
        "####### not a heading, #hashtag\n"
        "---\n"
        "\n");
    // Measured in UTF-8 because the accented, Chinese and emoji characters take more bytes than
    // UTF-16 units.
    const qsizetype sampleBytes = sample.toUtf8().size();
    QString text;
    // The quotient plus one covers the rounding up to whole copies, so appending never
    // reallocates.
    text.reserve((utf8Bytes / sampleBytes + 1) * sample.size());
    for (qsizetype bytes = 0; bytes < utf8Bytes; bytes += sampleBytes)
        text += sample;
    return text;
}

void BM_FormatMixedMarkdown1MB(benchmark::State &state)
{
    const QString input = mixedMarkdown(kOneMegabyte);
    const qsizetype inputBytes = input.toUtf8().size();
    for (auto _ : state) {
        QString html = tessivane::TelegramHTMLFormatter::format(input);
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * inputBytes);
    // Reports the real size, overshoot included.
    state.counters["input_bytes"] = double(inputBytes);
}
BENCHMARK(BM_FormatMixedMarkdown1MB)->Unit(benchmark::kMillisecond);

// The inputs on which backtracking engines go quadratic: runs of "[" without a
// link and fences that are never closed.
void BM_FormatPathological1MB(benchmark::State &state)
{
    // Three parts of about 262,144 characters each: 262,144 brackets sharing one closer, 65,536
    // four-character link openings, and 26,214 ten-character lines after the two fences, 786,442
    // ASCII characters in total.
    QString input = QString(kOneMegabyte / 4, u'[') + u"]\n"_s;
    input += u"[a]("_s.repeated(kOneMegabyte / 16) + u'\n';
    input += u"~~~~\n```sh\n"_s + u"x * y _ z\n"_s.repeated(kOneMegabyte / 40);
    for (auto _ : state) {
        QString html = tessivane::TelegramHTMLFormatter::format(input);
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * input.toUtf8().size());
}
BENCHMARK(BM_FormatPathological1MB)->Unit(benchmark::kMillisecond);

// A typical single message: the sender formats on every throttled edit.
void BM_FormatMessage4K(benchmark::State &state)
{
    const QString input = mixedMarkdown(4096);
    for (auto _ : state) {
        QString html = tessivane::TelegramHTMLFormatter::format(input);
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * input.toUtf8().size());
}
BENCHMARK(BM_FormatMessage4K)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
