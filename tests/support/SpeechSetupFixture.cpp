#include "SpeechSetupFixture.h"

#include "FakeSpeechTools.h"
#include "TestSupport.h"

#include "Tessivane/voice/SpeechSetupFlow.h"
#include "Tessivane/voice/SpeechToolLocator.h"

#include <QDir>
#include <QHash>
#include <QFile>
#include <QFileInfo>

namespace tessivane::test {

namespace {

void restoreVariable(const char *name, const QByteArray &previous)
{
    if (previous.isNull())
        qunsetenv(name);
    else
        qputenv(name, previous);
}

} // namespace

SpeechSetupFixture::SpeechSetupFixture()
    : m_host(std::make_unique<FakeModelHost>())
    , m_previousResources(qEnvironmentVariableIsSet("TESSIVANE_RESOURCES") ? qgetenv("TESSIVANE_RESOURCES") : QByteArray())
    , m_previousModelHost(qEnvironmentVariableIsSet("MODEL_HOST_URL") ? qgetenv("MODEL_HOST_URL") : QByteArray())
{
    if (!m_root.isValid() || !m_host->listen())
        return;
    QDir().mkpath(helpersDir());
    QDir().mkpath(systemBinDir());
    qputenv("TESSIVANE_RESOURCES", m_root.filePath(QStringLiteral("Resources")).toUtf8());
    qputenv("MODEL_HOST_URL", m_host->baseUrl().toUtf8());
    SpeechToolLocator::setSystemToolDirectoriesForTesting(QStringList{systemBinDir()});
    m_valid = true;
}

SpeechSetupFixture::~SpeechSetupFixture()
{
    SpeechToolLocator::setSystemToolDirectoriesForTesting(std::nullopt);
    restoreVariable("TESSIVANE_RESOURCES", m_previousResources);
    restoreVariable("MODEL_HOST_URL", m_previousModelHost);
}

QString SpeechSetupFixture::helpersDir() const
{
    return m_root.filePath(QStringLiteral("Resources/Helpers"));
}

QString SpeechSetupFixture::systemBinDir() const
{
    return m_root.filePath(QStringLiteral("usr/bin"));
}

QString SpeechSetupFixture::pathFor(const QString &place) const
{
    const qsizetype slash = place.indexOf(u'/');
    const QString root = place.left(slash);
    const QString rest = place.mid(slash + 1);
    if (root == u"helpers")
        return helpersDir() + u'/' + rest;
    if (root == u"system")
        return systemBinDir() + u'/' + rest;
    return home() + u'/' + rest;
}

QString SpeechSetupFixture::placeExecutable(const QString &place)
{
    const QString path = placeFile(place, "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    return path;
}

QString SpeechSetupFixture::placePiper(const QString &place)
{
    const QString path = pathFor(place);
    return FakeSpeechTools::placeFakeTool(QStringLiteral("piper"), path) ? path : QString();
}

QString SpeechSetupFixture::placePiperRelease(const QString &folderPlace, bool withLibraries)
{
    return FakeSpeechTools::placePiperRelease(pathFor(folderPlace), withLibraries);
}

QString SpeechSetupFixture::placeMouseConfigurator(const QString &place)
{
    const QString path = pathFor(place);
    return FakeSpeechTools::placeMouseConfigurator(path) ? path : QString();
}

int SpeechSetupFixture::piperHelpRuns() const
{
    int count = 0;
    for (const QByteArray &line : wholeLines(home() + QStringLiteral("/.fake-piper.log"))) {
        if (line.startsWith("help "))
            ++count;
    }
    return count;
}

void SpeechSetupFixture::setSearchPath(const QStringList &places)
{
    QStringList directories;
    for (const QString &place : places)
        directories << pathFor(place);
    SpeechToolLocator::setSystemToolDirectoriesForTesting(QStringList{systemBinDir()}, directories.join(u':'));
}

QString SpeechSetupFixture::placeFile(const QString &place, const QByteArray &bytes)
{
    const QString path = pathFor(place);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}

QString SpeechSetupFixture::placeModel(const QString &place, std::optional<std::int64_t> bytes)
{
    const QString path = pathFor(place);
    const QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String(".onnx.json")) && !bytes)
        return placeFile(place, kPiperVoiceConfig);
    // The sizes the model host publishes.
    static const QHash<QString, std::int64_t> published{
        {QStringLiteral("ggml-base.bin"), 147'951'465},
        {QStringLiteral("ggml-small.bin"), 487'601'967},
        {QStringLiteral("ggml-medium.bin"), 1'533'763'059},
        {QStringLiteral("en_US-libritts_r-medium.onnx"), 78'599'180},
    };
    const std::int64_t size = bytes.value_or(published.value(name, 0));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.write("model") || !file.resize(size))
        return {};
    return path;
}

MessageRecorder::MessageRecorder(SpeechSetupFlow *flow)
{
    connect(flow, &SpeechSetupFlow::currentMessageChanged, this,
            [this, flow] { m_messages << flow->currentMessage(); });
}

QStringList MessageRecorder::distinct() const
{
    QStringList result;
    for (const QString &message : m_messages) {
        if (result.isEmpty() || result.last() != message)
            result << message;
    }
    return result;
}

} // namespace tessivane::test
