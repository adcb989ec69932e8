// Screenshot requests in an agent's reply: <screenshot></screenshot> and
// <screenshot/>, each taken out unless it starts inside a fenced block. Only
// whole tags leave the text, and nothing else of it changes length.

#include "FuzzSupport.h"

#include "Tessivane/engine/OutputFileTags.h"

using namespace tessivane;

namespace {

void check(const QString &text)
{
    const ScreenshotTagScan scan = removeScreenshotTags(text);
    FUZZ_CHECK(scan.count >= 0);
    if (!text.contains(u"<screenshot")) {
        FUZZ_CHECK(scan.count == 0 && scan.text == text);
        return;
    }
    // Each removal takes 25 or 13 characters.
    const qsizetype removed = text.size() - scan.text.size();
    const qsizetype longOnes = removed - 13 * qsizetype(scan.count);
    FUZZ_CHECK(longOnes >= 0 && longOnes % 12 == 0 && longOnes / 12 <= scan.count);
    if (scan.count == 0)
        FUZZ_CHECK(scan.text == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::forEachTextReading(data, size, check);
    return 0;
}
