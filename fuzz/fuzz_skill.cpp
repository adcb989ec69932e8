// A Claude command file becomes a skill. Input: the file's name on the first
// line, its content after. A skill that comes out has a command name of the
// documented shape, a short non-empty description and the file's whole text,
// and its JSON form is a fixed point; the skills manifest reader gets the content
// as JSON too.

#include "FuzzSupport.h"

#include "Tessivane/base/Graphemes.h"
#include "Tessivane/mcp/SkillScanner.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

using namespace tessivane;

namespace {

QString fileNameFrom(QString name)
{
    name.replace(u'/', u'_');
    name.replace(QChar(0), u'_');
    name = name.left(100);
    if (name.isEmpty() || name == u"." || name == u"..")
        name = QStringLiteral("x");
    return name + QStringLiteral(".md");
}

void checkManifest(const QByteArray &content)
{
    const auto json = JsonRead::parse(content);
    if (!json)
        return;
    const auto manifest = SkillsManifest::fromJson(nlohmann::json::parse(json->dump()));
    if (!manifest)
        return;
    const nlohmann::json written = manifest->toJson();
    const auto again = SkillsManifest::fromJson(written);
    FUZZ_CHECK(again.has_value() && again->toJson() == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const qsizetype newline = input.indexOf('\n');
    const QString fileName = fileNameFrom(QString::fromUtf8(newline < 0 ? input : input.left(newline)));
    const QByteArray content = newline < 0 ? QByteArray() : input.mid(newline + 1);
    checkManifest(content);

    const QString dir = fuzz::privateHome() + QStringLiteral("/commands");
    QDir(dir).removeRecursively();
    FUZZ_CHECK(QDir().mkpath(dir));
    const QString path = dir + u'/' + fileName;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 0; // a name the file system refuses (too long in bytes)
        file.write(content);
    }

    const SkillScanner scanner;
    const auto skill = scanner.parseSkill(path, Skill::SkillSource::project);
    if (!skill) {
        FUZZ_CHECK(scanner.scanDirectory(dir, Skill::SkillSource::project).isEmpty() || fileName.startsWith(u'.'));
        return 0;
    }
    static const QRegularExpression commandShape(QStringLiteral("^[a-z][a-z0-9_]{0,31}$"));
    FUZZ_CHECK(commandShape.match(skill->commandName).hasMatch());
    FUZZ_CHECK(skill->commandName == sanitizeCommandName(skill->originalName));
    FUZZ_CHECK(skill->id == QStringLiteral("project:") + skill->commandName);
    FUZZ_CHECK(!skill->description.isEmpty() && Graphemes::count(skill->description) <= 256);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(content);
    FUZZ_CHECK(!decoder.hasError() && skill->content == decoded);
    FUZZ_CHECK(skill->filePath == path);

    const nlohmann::json written = skill->toJson();
    const auto again = Skill::fromJson(written);
    FUZZ_CHECK(again.has_value() && again->toJson() == written);

    if (!fileName.startsWith(u'.')) {
        const QList<Skill> found = scanner.scanDirectory(dir, Skill::SkillSource::project);
        FUZZ_CHECK(found.size() == 1 && found.first().commandName == skill->commandName);
    }
    return 0;
}
