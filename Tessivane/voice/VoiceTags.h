#pragma once

#include "Tessivane/base/ReplyText.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace tessivane {

// The <voice>...</voice> tag by which the agent marks spoken content. Lengths are
// user-perceived characters (grapheme clusters).

inline constexpr qsizetype kMaxVoiceChunkLength = 1000;

struct VoiceTagParse {
    QString text;            // the reply without its voice spans, blank-line runs shortened, trimmed
    QStringList voiceChunks; // the spoken pieces in order, each 1..1000 characters
    bool operator==(const VoiceTagParse &) const = default;
};

struct VoiceTagExtraction {
    QString text;      // the reply with every recognised span, markers included, cut out
    QStringList spans; // the span contents in order, untrimmed
    bool operator==(const VoiceTagExtraction &) const = default;
};

VoiceTagParse parseVoiceTags(const QString &text);

// An opening marker whose first character lies in a code range is text; the
// closing marker is taken wherever it stands. Ranges are UTF-16 positions.
VoiceTagExtraction extractVoiceTags(const QString &text, const std::vector<TextRange> &codeRanges);

// What a speech synthesiser should read of a spoken piece: without Markdown's
// markers (emphasis, inline-code backticks, heading hashes, quote and list
// markers, rules), links reduced to their text, fenced code blocks and bare
// addresses left out. A synthesiser would otherwise say "asterisk" or spell out
// an address letter by letter. Empty when nothing speakable is left.
QString speakableText(const QString &text);

// Pieces of at most `maxLength` characters, cut after a sentence mark and a space
// where possible, else after a space, else hard.
QStringList chunkTextForSpeech(const QString &text, qsizetype maxLength);

} // namespace tessivane
