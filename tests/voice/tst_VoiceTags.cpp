/*
 * Tests how voice tags are taken out of a reply, how their content is cut into chunks for speech,
 * and how Markdown is stripped from what gets spoken. Apart from one direct test, the checks are
 * driven by tables: a function ending in _data adds the rows, and its namesake runs once per row
 * and fetches the columns by name. The two tests with long content go through parseVoiceTags, so
 * extraction and chunking are checked together. The code block test also passes the chunks on to
 * speakableText, since code split over several chunks has to stay silent in each of them.
 */
#include "Tessivane/base/Graphemes.h"
#include "Tessivane/voice/VoiceTags.h"

#include <QTest>

using namespace tessivane;

namespace {

// "Sentence NN is here. " repeated: every sentence ends in a full stop and a space.
QString sentences(qsizetype totalLength)
{
    // The remainder and the two-digit field hold each sentence at 28 characters, so the lengths
    // below can be worked out by hand: 2500 takes 90 rounds, which give 2520 characters before the
    // cut.
    QString text;
    for (int i = 0; text.size() < totalLength; ++i)
        text += QStringLiteral("Sentence %1 is spoken here. ").arg(i % 100, 2, 10, QLatin1Char('0'));
    // The cut may fall inside the last sentence. At 2500, 89 sentences fill 2492 characters and
    // the text ends in the bare word "Sentence"; 700 is exactly 25 sentences and keeps its final
    // space.
    return text.left(totalLength);
}

const QString kFamily = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one character, 8 code units

QString repeated(const QString &unit, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += unit;
    return text;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. A
// table is used only if its name is that of the test plus _data.
class TestVoiceTags : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void extractHonoursGivenCodeRanges();
    void speakableText_data();
    void speakableText();
    void chunkCutPoints_data();
    void chunkCutPoints();
    void longSpansAreChunked_data();
    void longSpansAreChunked();
    void codeAcrossChunksIsNotSpoken_data();
    void codeAcrossChunksIsNotSpoken();
};

void TestVoiceTags::parse_data()
{
    // QFETCH looks a column up by this name and by its type, so both must stay in step with
    // parse().
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("chunks");

    // Five line feeds shrink to two, which leaves one blank line, and the blanks at both ends go.
    QTest::newRow("no tag: blank runs shortened, trimmed")
        << QStringLiteral("  Hello\n\n\n\n\nWorld \n") << QStringLiteral("Hello\n\nWorld") << QStringList();
    // The carriage returns break up the run, so no three line feeds stand next to each other and
    // nothing is shortened.
    QTest::newRow("carriage returns are not line feeds")
        << QStringLiteral("a\r\n\r\n\r\nb") << QStringLiteral("a\r\n\r\n\r\nb") << QStringList();
    // The spaces on either side of the span both survive, hence two in a row in the text.
    QTest::newRow("span mid-line joins its neighbours as they are")
        << QStringLiteral("Say <voice>hi there</voice> now") << QStringLiteral("Say  now")
        << QStringList{QStringLiteral("hi there")};
    QTest::newRow("content is trimmed")
        << QStringLiteral("<voice>\n  Good morning.  \n</voice>Done") << QStringLiteral("Done")
        << QStringList{QStringLiteral("Good morning.")};
    QTest::newRow("blank span gives no chunk")
        << QStringLiteral("A<voice> \n\t </voice>B<voice></voice>C") << QStringLiteral("ABC") << QStringList();
    // Taking out the first span joins two line feeds to three; the run of five then shrinks to
    // two. The space before the second span ends up last and is trimmed.
    QTest::newRow("spans in order, blank lines left behind collapse")
        << QStringLiteral("One\n\n<voice>first</voice>\n\n\nTwo <voice>second</voice>")
        << QStringLiteral("One\n\nTwo") << QStringList{QStringLiteral("first"), QStringLiteral("second")};
    QTest::newRow("unclosed marker stays with what follows; earlier spans still go")
        << QStringLiteral("<voice>one</voice> mid <voice>two") << QStringLiteral("mid <voice>two")
        << QStringList{QStringLiteral("one")};
    QTest::newRow("marker in a code block is text; a later span is spoken")
        << QStringLiteral("Use it like this:\n```\n<voice>example</voice>\n```\nThen <voice>spoken</voice>")
        << QStringLiteral("Use it like this:\n```\n<voice>example</voice>\n```\nThen")
        << QStringList{QStringLiteral("spoken")};
    // Where the span opens decides: that is before the fence, so the closing marker counts even
    // inside the block. The chunk is short enough to stay uncut, and it keeps its unclosed fence.
    QTest::newRow("span opened outside closes inside a later code block")
        << QStringLiteral("<voice>start\n```\ncode</voice>\nmore\n```") << QStringLiteral("more\n```")
        << QStringList{QStringLiteral("start\n```\ncode")};
    // The first closing marker ends the span, so the inner opening marker is content and the
    // second closing marker stays behind as text.
    QTest::newRow("tags do not nest")
        << QStringLiteral("<voice>a <voice>b</voice> c</voice>") << QStringLiteral("c</voice>")
        << QStringList{QStringLiteral("a <voice>b")};
    QTest::newRow("other spellings are text")
        << QStringLiteral("<Voice>x</Voice> <voice lang=\"en\">y</voice> < voice>z</voice> <VOICE>w</VOICE>")
        << QStringLiteral("<Voice>x</Voice> <voice lang=\"en\">y</voice> < voice>z</voice> <VOICE>w</VOICE>")
        << QStringList();
    QTest::newRow("markers meeting at the end of the text")
        << QStringLiteral("Text<voice>end</voice>") << QStringLiteral("Text") << QStringList{QStringLiteral("end")};
}

void TestVoiceTags::parse()
{
    QFETCH(QString, reply);
    QFETCH(QString, text);
    QFETCH(QStringList, chunks);
    const VoiceTagParse parsed = parseVoiceTags(reply);
    QCOMPARE(parsed.text, text);
    QCOMPARE(parsed.voiceChunks, chunks);
}

void TestVoiceTags::extractHonoursGivenCodeRanges()
{
    // The opening markers stand at index 2 and index 22; the ranges below are chosen around the
    // first.
    const QString text = QStringLiteral("ab<voice> x </voice>cd<voice>y</voice>");
    // Only the opening marker's first character is tested against the ranges.
    const VoiceTagExtraction none = extractVoiceTags(text, {});
    QCOMPARE(none.text, QStringLiteral("abcd"));
    // Spans come back untrimmed here, while the chunks of parseVoiceTags are trimmed.
    QCOMPARE(none.spans, (QStringList{QStringLiteral(" x "), QStringLiteral("y")}));

    // The end of a range is exclusive, so this one covers index 2 alone. That is enough to keep
    // the whole first span, closing marker included, as text.
    const VoiceTagExtraction firstFenced = extractVoiceTags(text, {TextRange{2, 3}});
    QCOMPARE(firstFenced.text, QStringLiteral("ab<voice> x </voice>cd"));
    QCOMPARE(firstFenced.spans, QStringList{QStringLiteral("y")});

    // This range stops just short of the marker at index 2, so the result must equal the one
    // without ranges.
    const VoiceTagExtraction rangeEndsBefore = extractVoiceTags(text, {TextRange{0, 2}});
    QCOMPARE(rangeEndsBefore, none);
}

void TestVoiceTags::chunkCutPoints_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QStringList>("chunks");

    // Text within the limit is handed back as it is; trimming applies to pieces that were cut.
    QTest::newRow("fits: returned untrimmed") << QStringLiteral("  short  ") << 10 << QStringList{QStringLiteral("  short  ")};
    // The first 12 characters are "Aa. Bb? Cc d". Both marks are followed by a space there, and
    // the later one, after "Bb", sets the cut.
    QTest::newRow("latest sentence mark wins")
        << QStringLiteral("Aa. Bb? Cc dd ee") << 12 << QStringList{QStringLiteral("Aa. Bb?"), QStringLiteral("Cc dd ee")};
    QTest::newRow("full stop after question mark wins")
        << QStringLiteral("Aa? Bb. Cc dd ee") << 12 << QStringList{QStringLiteral("Aa? Bb."), QStringLiteral("Cc dd ee")};
    QTest::newRow("exclamation mark")
        << QStringLiteral("Hey! You there") << 10 << QStringList{QStringLiteral("Hey!"), QStringLiteral("You there")};
    // The first 12 characters are "One.\nTwo thr". The full stop has no space after it, so the cut
    // falls back to the space after "Two".
    QTest::newRow("mark before a line feed is no cut point; last space is")
        << QStringLiteral("One.\nTwo three four") << 12 << QStringList{QStringLiteral("One.\nTwo"), QStringLiteral("three four")};
    QTest::newRow("line feed is not a space")
        << QStringLiteral("abcdef\nghijkl") << 8 << QStringList{QStringLiteral("abcdef\ng"), QStringLiteral("hijkl")};
    QTest::newRow("no space: hard cut")
        << QStringLiteral("abcdefghijklmnopqrstuvw") << 10
        << QStringList{QStringLiteral("abcdefghij"), QStringLiteral("klmnopqrst"), QStringLiteral("uvw")};
    // The second piece is exactly 8 characters long, which still fits.
    QTest::newRow("pieces trimmed, blank pieces dropped")
        << QStringLiteral("Go.          Now then") << 8 << QStringList{QStringLiteral("Go."), QStringLiteral("Now then")};
    // The limit counts grapheme clusters: seven of them, 56 code units, split 3, 3 and 1, and none
    // is torn apart.
    QTest::newRow("clusters are characters")
        << repeated(kFamily, 7) << 3
        << QStringList{repeated(kFamily, 3), repeated(kFamily, 3), repeated(kFamily, 1)};
}

void TestVoiceTags::chunkCutPoints()
{
    QFETCH(QString, text);
    QFETCH(int, maxLength);
    QFETCH(QStringList, chunks);
    QCOMPARE(chunkTextForSpeech(text, maxLength), chunks);
}

void TestVoiceTags::longSpansAreChunked_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QList<int>>("lengths"); // exact chunk lengths; empty: checked by rule

    // An empty list selects the checks by rule at the end of longSpansAreChunked().
    QTest::newRow("2500 characters of sentences") << sentences(2500) << QList<int>();
    QTest::newRow("1500 characters without a space") << QString(1500, u'x') << QList<int>{1000, 500};
    // This is 12000 code units but 1500 characters, so it must split just like the row of plain
    // letters.
    QTest::newRow("1500 family emoji without a space") << repeated(kFamily, 1500) << QList<int>{1000, 500};
    QTest::newRow("exactly 1000 characters") << QString(1000, u'y') << QList<int>{1000};
}

void TestVoiceTags::longSpansAreChunked()
{
    QFETCH(QString, content);
    QFETCH(QList<int>, lengths);
    const VoiceTagParse parsed = parseVoiceTags(QStringLiteral("Intro <voice>") + content + QStringLiteral("</voice>"));
    QCOMPARE(parsed.text, QStringLiteral("Intro"));

    if (!lengths.isEmpty()) {
        QList<int> actual;
        for (const QString &chunk : parsed.voiceChunks)
            actual << int(Graphemes::count(chunk));
        QCOMPARE(actual, lengths);
        // Hard cuts take nothing away, so the chunks put end to end give back the content. This
        // holds only for rows without spaces.
        QCOMPARE(parsed.voiceChunks.join(QString()), content);
        return;
    }
    // Two chunks of at most 1000 characters cannot hold 2500. By sentences, 35 of them take 980
    // characters and a 36th would pass the limit.
    QVERIFY2(parsed.voiceChunks.size() >= 3, qPrintable(QString::number(parsed.voiceChunks.size())));
    for (qsizetype i = 0; i < parsed.voiceChunks.size(); ++i) {
        const QString &chunk = parsed.voiceChunks[i];
        QVERIFY(Graphemes::count(chunk) <= 1000);
        QVERIFY(!chunk.isEmpty());
        // The last chunk is exempt because sentences() cuts its final sentence short.
        if (i + 1 < parsed.voiceChunks.size())
            QVERIFY2(chunk.endsWith(QStringLiteral("here.")), qPrintable(chunk.right(30)));
    }
    // Each cut drops the one space between two sentences, so joining with a space restores the
    // content and shows that nothing was lost or said twice.
    QCOMPARE(parsed.voiceChunks.join(u' '), content.trimmed());
}

void TestVoiceTags::codeAcrossChunksIsNotSpoken_data()
{
    QTest::addColumn<QString>("content");

    // Code lines have sentence marks and spaces, so a cut may well fall inside.
    const auto code = [](int lines) {
        // A line is 22 characters with its line feed: 12 lines make 264 and 150 make 3300. The
        // capitals occur nowhere else in the content, so finding them in the speech means that
        // code was spoken.
        QString text;
        for (int i = 0; i < lines; ++i)
            text += QStringLiteral("CODE step %1. run it\n").arg(i, 3, 10, QLatin1Char('0'));
        return text;
    };
    // The code starts at character 907 and ends at 1171, so the limit of 1000 falls inside the
    // block.
    QTest::newRow("a block cut by a chunk's end")
        << sentences(900) + QStringLiteral("\n```sh\n") + code(12) + QStringLiteral("```\nAfter the code, more words.");
    QTest::newRow("tildes")
        << sentences(950) + QStringLiteral("\n~~~\n") + code(12) + QStringLiteral("~~~\nAfter the code, more words.");
    // 3300 characters of code fill whole chunks, so some pieces have to begin and end within the
    // block.
    QTest::newRow("a block longer than a chunk")
        << QStringLiteral("Here it is.\n```python\n") + code(150) + QStringLiteral("```\nAfter the code, more words.");
    // The words between the blocks must still be spoken, which codeAcrossChunksIsNotSpoken()
    // checks for this row.
    QTest::newRow("two blocks")
        << sentences(700) + QStringLiteral("\n```\n") + code(30) + QStringLiteral("```\nIn between.\n```\n") + code(40)
            + QStringLiteral("```\nAfter the code, more words.");
}

void TestVoiceTags::codeAcrossChunksIsNotSpoken()
{
    QFETCH(QString, content);
    const VoiceTagParse parsed = parseVoiceTags(QStringLiteral("<voice>") + content + QStringLiteral("</voice>"));
    QVERIFY(parsed.voiceChunks.size() >= 2);
    QStringList spoken;
    for (const QString &chunk : parsed.voiceChunks) {
        QVERIFY2(Graphemes::count(chunk) <= kMaxVoiceChunkLength, qPrintable(QString::number(Graphemes::count(chunk))));
        // Each piece is whole Markdown: shown as text, its code is still a block.
        const std::vector<TextRange> blocks = fencedCodeBlockRanges(chunk);
        // A block that was cut must be closed in its own chunk: its last line has to be a bare
        // fence, not a line of code.
        for (const TextRange &block : blocks) {
            const QString last = chunk.mid(block.begin, block.end - block.begin).trimmed().split(u'\n').constLast();
            QVERIFY2(last == u"```" || last == u"~~~", qPrintable(chunk));
        }
        // The qualifier is needed because the test slot of the same name hides the free function
        // inside this class. A chunk that carries on a block without a new opening fence would
        // have its code spoken here.
        const QString said = tessivane::speakableText(chunk);
        if (!said.isEmpty())
            spoken << said;
    }
    const QString all = spoken.join(u' ');
    QVERIFY2(!all.contains(QStringLiteral("CODE")), qPrintable(all.right(300)));
    QVERIFY2(all.endsWith(QStringLiteral("After the code, more words.")), qPrintable(all.right(300)));
    // Counting on both sides allows for a last sentence cut short by sentences(): it is missing
    // from both counts.
    QCOMPARE(all.count(QStringLiteral("is spoken here.")), content.count(QStringLiteral("is spoken here.")));
    if (content.contains(QStringLiteral("In between.")))
        QVERIFY(all.contains(QStringLiteral("In between.")));
}

void TestVoiceTags::speakableText_data()
{
    QTest::addColumn<QString>("span");
    QTest::addColumn<QString>("spoken");

    // An asterisk between spaces and an underscore inside a word are not emphasis.
    QTest::newRow("plain text untouched") << QStringLiteral("Your build passed. 2 * 3 is 6, a_b stays.")
                                          << QStringLiteral("Your build passed. 2 * 3 is 6, a_b stays.");
    QTest::newRow("emphasis") << QStringLiteral("**Good news**: the _tests_ pass, *all* of ~~most~~ them, ***really***.")
                              << QStringLiteral("Good news: the tests pass, all of most them, really.");
    QTest::newRow("nested emphasis") << QStringLiteral("**bold and _italic_ too**")
                                     << QStringLiteral("bold and italic too");
    QTest::newRow("snake_case stays whole")
        << QStringLiteral("Call load_config_file now.") << QStringLiteral("Call load_config_file now.");
    // The content of inline code is taken literally, so the asterisks between the double backticks
    // stay while the backticks go.
    QTest::newRow("inline code keeps its text") << QStringLiteral("Edit `~/.config` and run ``make **all**``.")
                                                << QStringLiteral("Edit ~/.config and run make **all**.");
    // A rule leaves an empty line behind, and the number of a numbered item is kept, unlike a
    // bullet.
    QTest::newRow("headings, quotes, bullets, rules")
        << QStringLiteral("## Summary ##\n> quoted line\n> > deeper\n- first item\n* second item\n---\n1. numbered")
        << QStringLiteral("Summary\nquoted line\ndeeper\nfirst item\nsecond item\n\n1. numbered");
    QTest::newRow("a hash inside a line stays") << QStringLiteral("Issue #42 is fixed.")
                                                << QStringLiteral("Issue #42 is fixed.");
    QTest::newRow("links keep their text, images their description")
        << QStringLiteral("See [the guide](https://example.com/guide) and ![a chart](chart.png).")
        << QStringLiteral("See the guide and a chart.");
    // The query belongs to the address, but the closing full stop, comma or exclamation mark
    // belongs to the sentence. The space before the address goes too, so the mark follows the word
    // directly.
    QTest::newRow("bare and angle addresses dropped, sentence kept")
        << QStringLiteral("Docs are at https://example.com/docs?page=2. Or <https://x.org/a>, or www.example.org!")
        << QStringLiteral("Docs are at. Or, or!");
    QTest::newRow("fenced code dropped")
        << QStringLiteral("Run this:\n```sh\nrm -rf build/\n```\nThen wait.\n~~~\nmore code\n~~~")
        << QStringLiteral("Run this:\n\nThen wait.");
    QTest::newRow("only code: nothing to say") << QStringLiteral("```\nls -la\n```") << QString();
    QTest::newRow("only an address: nothing to say") << QStringLiteral("https://example.com") << QString();
    // A lone surrogate is no character; it must not keep the rest from being cleaned.
    QTest::newRow("lone high surrogate dropped, markers still go")
        << QStringLiteral("**Good** news ") + QChar(0xD83D) + QStringLiteral(" see `make`.")
        << QStringLiteral("Good news see make.");
    // The two spaces around the dropped surrogate become one, while the valid pair after it is
    // kept whole.
    QTest::newRow("lone low surrogate dropped, pairs kept")
        << QStringLiteral("# Done ") + QChar(0xDE00) + QStringLiteral(" \U0001F600 [log](https://x.org/l)")
        << QStringLiteral("Done \U0001F600 log");
}

void TestVoiceTags::speakableText()
{
    QFETCH(QString, span);
    QFETCH(QString, spoken);
    QCOMPARE(tessivane::speakableText(span), spoken);
}

// Runs on a QCoreApplication, so no display is needed. The .moc include must stay below, because
// Q_OBJECT is used in a source file.
QTEST_GUILESS_MAIN(TestVoiceTags)

#include "tst_VoiceTags.moc"
