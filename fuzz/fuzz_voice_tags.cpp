// The <voice> spans of an agent's reply and their cutting into pieces short
// enough to speak. Input: the first byte picks a piece length for the chunker,
// the rest is the reply. Spans inside fenced code stay text; what is cut out is
// exactly the spans and their markers; every spoken piece is non-empty, trimmed
// and within its length, and the pieces together hold all of the text but its
// white space; what is read aloud of a piece is trimmed.

#include "FuzzSupport.h"

#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/ReplyText.h"
#include "Tessivane/voice/VoiceTags.h"

using namespace tessivane;

namespace {

QString withoutSpace(const QString &text)
{
    QString out;
    for (QChar c : text) {
        if (!c.isSpace())
            out.append(c);
    }
    return out;
}

void checkChunks(const QStringList &chunks, const QString &text, qsizetype maxLength)
{
    for (const QString &chunk : chunks) {
        FUZZ_CHECK(!chunk.isEmpty() && chunk == chunk.trimmed());
        FUZZ_CHECK(Graphemes::count(chunk) <= maxLength);
    }
    FUZZ_CHECK(withoutSpace(chunks.join(QString())) == withoutSpace(text));
}

void check(const QString &text, qsizetype maxLength)
{
    const VoiceTagExtraction extracted = extractVoiceTags(text, fencedCodeBlockRanges(text));
    qsizetype removed = 0;
    for (const QString &span : extracted.spans)
        removed += span.size() + qsizetype(sizeof("<voice></voice>") - 1);
    FUZZ_CHECK(extracted.text.size() + removed == text.size());
    if (!text.contains(u"<voice>"))
        FUZZ_CHECK(extracted.spans.isEmpty() && extracted.text == text);

    const VoiceTagParse parsed = parseVoiceTags(text);
    FUZZ_CHECK(parsed.text == parsed.text.trimmed() && !parsed.text.contains(u"\n\n\n"));
    QString spoken;
    for (const QString &span : extracted.spans)
        spoken += span;
    checkChunks(parsed.voiceChunks, spoken, kMaxVoiceChunkLength);
    for (const QString &chunk : parsed.voiceChunks) {
        const QString said = speakableText(chunk);
        FUZZ_CHECK(said == said.trimmed() && !said.contains(u"\n\n\n"));
    }

    const QString trimmed = text.trimmed();
    if (Graphemes::count(trimmed) > maxLength)
        checkChunks(chunkTextForSpeech(trimmed, maxLength), trimmed, maxLength);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype maxLength = 1 + data[0] % 64;
    fuzz::forEachTextReading(data + 1, size - 1, [maxLength](const QString &text) { check(text, maxLength); });
    return 0;
}
