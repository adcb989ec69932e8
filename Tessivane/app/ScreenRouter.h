#pragma once

#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/telegram/TokenVerificationResult.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <stop_token>

namespace tessivane {

class AnalyticsTracking;
class BotManager;
class URLOpening;

// What the router needs of the account session.
class RouterSession {
public:
    virtual ~RouterSession() = default;
    // Restores a stored session; ends promptly once `token` is stopped.
    virtual QCoro::Task<> checkSession(std::stop_token token) = 0;
    virtual QCoro::Task<> handleOAuthCallback(QString url) = 0;
    virtual bool isAuthenticated() const = 0;
    // The signed-in user's id (canonical upper-case UUID), when a user is known.
    virtual std::optional<QString> currentUserId() const = 0;
};

// Decides which root screen the main window shows: the splash during start-up, then
// sign-in, the wizard or the dashboard; finishes a wizard and takes our links.
class ScreenRouter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    // Each new value is a new wizard, started from its defaults.
    Q_PROPERTY(int wizardKey READ wizardKey NOTIFY wizardKeyChanged)
    // The first route after start-up fades; every later one is the spring.
    Q_PROPERTY(bool springs READ springs NOTIFY screenChanged)
public:
    enum class Screen { Splash, Auth, Wizard, Dashboard };
    Q_ENUM(Screen)

    static constexpr std::chrono::seconds kSessionCheckLimit{10};

    struct Services {
        BotManager *manager = nullptr;
        RouterSession *session = nullptr;
        AnalyticsTracking *analytics = nullptr;
        URLOpening *urlOpener = nullptr;
    };

    explicit ScreenRouter(Services services, QObject *parent = nullptr);
    ~ScreenRouter() override;

    Screen screen() const { return m_screen; }
    int wizardKey() const { return m_wizardKey; }
    bool springs() const { return m_startedUp; }

    // Session restore raced against the limit, then the bot store, then the first route.
    QCoro::Task<> startUp();

    // The session's signed-in state changed (not its first value).
    void authenticationChanged(bool signedIn);

    // The wizard finished: add the bot, start it, open its chat, show the dashboard.
    // Runs once per wizard.
    QCoro::Task<> completeWizard(BotConfig config, std::optional<TokenVerificationResult> verification);
    Q_INVOKABLE void cancelWizard();
    Q_INVOKABLE void addBot();

    // A link of our scheme; only the exact host "auth-callback" is taken.
    void handleOpenURL(const QString &url);

    // The bot's public chat link, when `username` is a Telegram username.
    static std::optional<QUrl> chatLink(const QString &username);

Q_SIGNALS:
    void screenChanged();
    void wizardKeyChanged();

private:
    void setScreen(Screen screen);
    void showMainScreen();
    void identifyUser(const QString &userId);
    void botsCountChanged();

    Services m_services;
    Screen m_screen = Screen::Splash;
    int m_wizardKey = 0;
    int m_completedWizardKey = -1;
    bool m_startedUp = false;
    qsizetype m_botsCount = -1;
    std::stop_source m_lifetime;
};

} // namespace tessivane
