// The tags an agent's reply carries: <file>path</file> (and, through the
// engine's own helpers, the fenced-block ranges they are judged against and the
// partial-tag check of the streaming preview). A tag inside a fenced block stays
// text; what comes out is trimmed, holds no run of three line feeds, and names
// only paths that stood in the reply.

#include "FuzzSupport.h"

#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/engine/OutputFileTags.h"

using namespace tessivane;

namespace {

void check(const QString &text)
{
    const std::vector<TextRange> ranges = fencedCodeBlockRanges(text);
    qsizetype previousEnd = 0;
    for (const TextRange &range : ranges) {
        FUZZ_CHECK(previousEnd <= range.begin && range.begin < range.end && range.end <= text.size());
        previousEnd = range.end;
    }

    const FileParseResult result = parseFileTags(text);
    FUZZ_CHECK(result.textContent == result.textContent.trimmed());
    FUZZ_CHECK(!result.textContent.contains(u"\n\n\n"));
    FUZZ_CHECK(result.textContent.size() <= text.size());
    for (const QString &path : result.filePaths) {
        FUZZ_CHECK(!path.isEmpty() && path == path.trimmed());
        FUZZ_CHECK(text.contains(path));
    }
    if (!text.contains(u"<file>"))
        FUZZ_CHECK(result.filePaths.isEmpty() && result.textContent == collapseBlankLines(text).trimmed());

    const QString collapsed = collapseBlankLines(text);
    FUZZ_CHECK(!collapsed.contains(u"\n\n\n") && collapseBlankLines(collapsed) == collapsed);

    if (BotOrchestrator::isPartialOutputTag(text)) {
        bool prefix = false;
        for (const QString &tag : BotOrchestrator::outputTags())
            prefix = prefix || (tag.startsWith(text) && text.size() < tag.size());
        FUZZ_CHECK(prefix);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::forEachTextReading(data, size, check);
    return 0;
}
