#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tessivane {

// True for ids of the form [a-z0-9]{1,64}, the only ones used in Secret Service
// accounts and in file paths.
bool isUsableBotId(const QString &botId);

// A bot's secrets (Bot API token, OpenAI key) outside the bot store file.
// Operations never fail towards the caller: a failed save is false, a failed load
// is nullopt.
class BotSecretStoring {
public:
    virtual ~BotSecretStoring() = default;

    virtual QCoro::Task<bool> saveToken(QString botId, QString token) = 0;
    virtual QCoro::Task<bool> saveOpenAIKey(QString botId, QString key) = 0;
    virtual QCoro::Task<std::optional<QString>> loadToken(QString botId) = 0;
    virtual QCoro::Task<std::optional<QString>> loadOpenAIKey(QString botId) = 0;
    // Deletes both items, ignoring every failure.
    virtual QCoro::Task<> deleteSecrets(QString botId) = 0;
};

// The secrets as Secret Service items: service "com.korrimbale.tessivane", accounts
// "tessivane.bot.<id>.token" and "tessivane.bot.<id>.openaiKey".
class RealBotSecretStore final : public BotSecretStoring {
public:
    static QString tokenAccount(const QString &botId);
    static QString openAIKeyAccount(const QString &botId);

    QCoro::Task<bool> saveToken(QString botId, QString token) override;
    QCoro::Task<bool> saveOpenAIKey(QString botId, QString key) override;
    QCoro::Task<std::optional<QString>> loadToken(QString botId) override;
    QCoro::Task<std::optional<QString>> loadOpenAIKey(QString botId) override;
    QCoro::Task<> deleteSecrets(QString botId) override;
};

} // namespace tessivane
