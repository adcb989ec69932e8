// The avatar half of BotManager: the cached photos, and the Bot API chain
// getMe -> getUserProfilePhotos -> getFile -> file download.
#include "Tessivane/fleet/BotManager.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Redact.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/telegram/TelegramAPIClient.h"

#include <QFile>
#include <QPointer>
#include <QUrl>

#include <variant>

namespace tessivane {

namespace {

struct StepFailure {
    QString description; // logged
};
struct StepRefused {}; // a Bot API answer we cannot use: stop silently

using StepResult = std::variant<Json, StepFailure, StepRefused>;

constexpr std::chrono::seconds kAvatarDeadline{90};

// The "result" of a Bot API answer whose "ok" is true.
StepResult resultOf(const QByteArray &body)
{
    auto parsed = JsonRead::parse(body);
    if (!parsed)
        return StepFailure{parsed.error().message};
    if (!parsed->is_object())
        return StepRefused{};
    const auto ok = parsed->find("ok");
    if (ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>())
        return StepRefused{};
    const auto result = parsed->find("result");
    if (result == parsed->end() || !result->is_object())
        return StepRefused{};
    return *result;
}

// A token is "<digits>:<letters, digits, - and _>"; anything else is encoded so
// that it cannot reach past its path segment.
QString encodedToken(const QString &token)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(token, ":"));
}

// The file path from getFile is refused as downloads refuse it ("..", "//",
// anything outside ASCII), then encoded segment by segment.
std::optional<QString> encodedFilePath(const QString &path)
{
    if (path.contains(QLatin1String("..")) || path.contains(QLatin1String("//")) || path.startsWith(u'/'))
        return std::nullopt;
    for (QChar c : path) {
        if (c.unicode() >= 128)
            return std::nullopt;
    }
    return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

} // namespace

void BotManager::loadCachedAvatars()
{
    for (const BotConfig &bot : std::as_const(m_bots)) {
        if (!isUsableBotId(bot.id))
            continue;
        QFile file(Paths::avatarFile(bot.id));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QImage image = QImage::fromData(file.readAll());
        if (!image.isNull())
            setAvatar(bot.id, image);
    }
}

void BotManager::setAvatar(const QString &botId, const QImage &image)
{
    m_botAvatars.insert(botId, image);
    m_avatarImages->set(botId, image);
    ++m_avatarRevisions[botId];
    Q_EMIT botAvatarsChanged();
}

QCoro::Task<> BotManager::fetchAvatar(BotConfig config)
{
    const QString id = config.id;
    if (config.token.isEmpty() || !isUsableBotId(id))
        co_return;
    QPointer<BotManager> self(this);
    // Held here so the fetcher outlives a manager destroyed mid-chain.
    const std::shared_ptr<URLFetching> fetcher = m_urlSession;
    const QString base = Settings::telegramApiBaseUrl();
    const QString methodBase = base + QStringLiteral("/bot") + encodedToken(config.token) + u'/';

    const auto failed = [&](const QString &description) {
        if (self)
            log(QStringLiteral("[avatar] fetch failed bot=") + id + QStringLiteral(" err=") +
                redactSecrets(description));
    };
    // One Bot API call: nullopt when the chain stops here.
    const auto call = [&](QUrl url) -> QCoro::Task<std::optional<Json>> {
        if (!url.isValid())
            co_return std::nullopt;
        URLRequest request;
        request.url = std::move(url);
        request.maxBodyBytes = kJsonAnswerByteLimit;
        request.deadline = kAvatarDeadline;
        const auto fetched = co_await fetcher->data(std::move(request));
        if (!self)
            co_return std::nullopt;
        if (!fetched) {
            failed(fetched.error().description);
            co_return std::nullopt;
        }
        StepResult step = resultOf(fetched->body);
        if (const auto *failure = std::get_if<StepFailure>(&step)) {
            failed(failure->description);
            co_return std::nullopt;
        }
        if (std::holds_alternative<StepRefused>(step))
            co_return std::nullopt;
        co_return std::get<Json>(std::move(step));
    };

    const auto me = co_await call(QUrl(methodBase + QStringLiteral("getMe")));
    if (!me)
        co_return;
    const auto userId = JsonRead::requiredInt(*me, "id");
    if (!userId)
        co_return;

    const auto photos = co_await call(QUrl(methodBase + QStringLiteral("getUserProfilePhotos?user_id=") +
                                           QString::number(*userId) + QStringLiteral("&limit=1")));
    if (!photos)
        co_return;
    const auto list = photos->find("photos");
    if (list == photos->end() || !list->is_array() || list->empty())
        co_return;
    const Json &sizes = list->front();
    if (!sizes.is_array() || sizes.empty() || !sizes.back().is_object())
        co_return;
    const auto fileId = JsonRead::requiredString(sizes.back(), "file_id");
    if (!fileId)
        co_return;

    const auto file = co_await call(QUrl(methodBase + QStringLiteral("getFile?file_id=") +
                                         QString::fromLatin1(QUrl::toPercentEncoding(*fileId))));
    if (!file)
        co_return;
    const auto filePath = JsonRead::requiredString(*file, "file_path");
    if (!filePath)
        co_return;
    const auto encodedPath = encodedFilePath(*filePath);
    if (!encodedPath)
        co_return;

    const QUrl download(base + QStringLiteral("/file/bot") + encodedToken(config.token) + u'/' + *encodedPath);
    if (!download.isValid())
        co_return;
    // No more than getFile said the picture holds.
    URLRequest photoRequest;
    photoRequest.url = download;
    const auto announced = JsonRead::optionalInt(*file, "file_size");
    const std::optional<std::int64_t> knownSize = announced ? *announced : std::nullopt;
    photoRequest.maxBodyBytes = std::min<qint64>(knownSize.value_or(kMaxDownloadBytes), kMaxDownloadBytes);
    photoRequest.deadline = kAvatarDeadline;
    const auto photo = co_await fetcher->data(std::move(photoRequest));
    if (!self)
        co_return;
    if (!photo) {
        failed(photo.error().description);
        co_return;
    }
    const QImage image = QImage::fromData(photo->body);
    if (image.isNull())
        co_return;

    // The bytes as downloaded, whatever their format.
    if (const auto written = writeFileAtomically(Paths::avatarFile(id), photo->body, false); !written)
        log(QStringLiteral("[avatar] failed to cache image bot=") + id + QStringLiteral(" err=") + written.error());
    setAvatar(id, image);
}

QCoro::Task<> BotManager::fetchAllAvatars()
{
    // All chains start before any is awaited, so their requests are in flight together.
    std::vector<QCoro::Task<>> fetches;
    const QList<BotConfig> snapshot = m_bots;
    for (const BotConfig &bot : snapshot)
        fetches.push_back(fetchAvatar(bot));
    for (auto &fetch : fetches)
        co_await std::move(fetch);
}

} // namespace tessivane
