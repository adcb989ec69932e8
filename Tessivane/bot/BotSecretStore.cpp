#include "Tessivane/bot/BotSecretStore.h"

#include "Tessivane/base/Keychain.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace tessivane {

namespace {

QCoro::Task<bool> save(QString account, QString secret)
{
    const auto stored = co_await Keychain::store(secret.toUtf8(), account, QString::fromLatin1(kKeychainService));
    co_return stored.has_value();
}

QCoro::Task<std::optional<QString>> load(QString account)
{
    const auto data = co_await Keychain::retrieve(account, QString::fromLatin1(kKeychainService));
    if (!data || !*data)
        co_return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode((*data)->bytes);
    if (decoder.hasError())
        co_return std::nullopt;
    co_return text;
}

} // namespace

bool isUsableBotId(const QString &botId)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9]{1,64}$"));
    return pattern.match(botId).hasMatch();
}

QString RealBotSecretStore::tokenAccount(const QString &botId)
{
    return QStringLiteral("tessivane.bot.") + botId + QStringLiteral(".token");
}

QString RealBotSecretStore::openAIKeyAccount(const QString &botId)
{
    return QStringLiteral("tessivane.bot.") + botId + QStringLiteral(".openaiKey");
}

// An id outside the safe form could reach into another item's account, so it
// never names one.
QCoro::Task<bool> RealBotSecretStore::saveToken(QString botId, QString token)
{
    if (!isUsableBotId(botId))
        co_return false;
    co_return co_await save(tokenAccount(botId), token);
}

QCoro::Task<bool> RealBotSecretStore::saveOpenAIKey(QString botId, QString key)
{
    if (!isUsableBotId(botId))
        co_return false;
    co_return co_await save(openAIKeyAccount(botId), key);
}

QCoro::Task<std::optional<QString>> RealBotSecretStore::loadToken(QString botId)
{
    if (!isUsableBotId(botId))
        co_return std::nullopt;
    co_return co_await load(tokenAccount(botId));
}

QCoro::Task<std::optional<QString>> RealBotSecretStore::loadOpenAIKey(QString botId)
{
    if (!isUsableBotId(botId))
        co_return std::nullopt;
    co_return co_await load(openAIKeyAccount(botId));
}

QCoro::Task<> RealBotSecretStore::deleteSecrets(QString botId)
{
    if (!isUsableBotId(botId))
        co_return;
    const QString service = QString::fromLatin1(kKeychainService);
    co_await Keychain::remove(tokenAccount(botId), service);
    co_await Keychain::remove(openAIKeyAccount(botId), service);
}

} // namespace tessivane
