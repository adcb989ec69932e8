// sessions.json as found on disk, current or legacy form. Whatever loads holds
// only sessions used within the last seven days, keyed by their own chat, and
// what the store writes is a fixed point: loaded and written again, the bytes
// do not change.

#include "FuzzSupport.h"

#include "Tessivane/agent/ClaudeCodeSessionStore.h"

#include <QDir>
#include <QFile>

using namespace tessivane;

namespace {

const QString kBotId = QStringLiteral("fuzzbot");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString base = fuzz::privateHome() + QStringLiteral("/sessions");
    ClaudeCodeSessionStore::Options options;
    options.baseDirectory = base;
    options.logger = [](const QString &) {};
    const WallTime now = fromSecondsSince2001(788918400.0);
    options.now = [now] { return now; };

    QDir().mkpath(base + u'/' + kBotId);
    const QString path = base + u'/' + kBotId + QStringLiteral("/sessions.json");
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }

    ClaudeCodeSessionStore first(kBotId, options);
    FUZZ_CHECK(first.storePath() == path);
    for (const auto &[chatId, session] : first.sessions()) {
        FUZZ_CHECK(session.chatId == chatId);
        FUZZ_CHECK(session.lastUsed >= now - std::chrono::seconds(604800));
        FUZZ_CHECK(first.model(chatId).has_value());
    }
    first.save();
    const QByteArray written = readFile(path);

    ClaudeCodeSessionStore second(kBotId, options);
    FUZZ_CHECK(second.sessions().size() == first.sessions().size());
    FUZZ_CHECK(second.preferredModels() == first.preferredModels());
    second.save();
    FUZZ_CHECK(readFile(path) == written);
    return 0;
}
