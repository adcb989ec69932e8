/*
 * Picks the root screen from two facts: whether the session is signed in and whether the bot
 * manager holds bots. startUp() must come first: it restores the session under a time limit, loads
 * the bots and makes the first route, and until then authenticationChanged() is ignored. Later
 * session changes, addBot() and the wizard's end move the screen through setScreen(). The
 * coroutines may outlive the router, so they check a QPointer after waiting, before they touch
 * members. Analytics and the URL opener may be null; the manager and the session must not be.
 */
#include "Tessivane/app/ScreenRouter.h"

#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Desktop.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/telegram/TelegramLinks.h"
#include "Tessivane/fleet/BotManager.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace tessivane {

namespace {

constexpr auto kKeychainWarning = "[Tessivane] Warning: Failed to save bot secrets to Keychain. "
                                  "The bot may not authenticate correctly.\n";

#if defined(__aarch64__)
constexpr auto kCpuArchitecture = "arm64";
#else
constexpr auto kCpuArchitecture = "x86_64";
#endif

struct Race {
    std::stop_source stop;
};

// Each side of the race ends the other when it finishes first.
QCoro::Task<> sessionSide(RouterSession *session, std::shared_ptr<Race> race)
{
    co_await session->checkSession(race->stop.get_token());
    race->stop.request_stop();
}

QCoro::Task<> timerSide(std::shared_ptr<Race> race)
{
    // With the 10 second limit, a session restored after 1 second stops this wait early, while a
    // check that hangs is told to stop at 10.
    co_await sleepFor(ScreenRouter::kSessionCheckLimit, race->stop.get_token());
    race->stop.request_stop();
}


} // namespace

ScreenRouter::ScreenRouter(Services services, QObject *parent)
    : QObject(parent)
    , m_services(services)
{
    m_botsCount = m_services.manager->bots().size();
    connect(m_services.manager, &BotManager::botsChanged, this, &ScreenRouter::botsCountChanged);
}

ScreenRouter::~ScreenRouter()
{
    m_lifetime.request_stop();
}

QCoro::Task<> ScreenRouter::startUp()
{
    QPointer<ScreenRouter> self(this);
    BotManager *manager = m_services.manager;
    auto race = std::make_shared<Race>();
    // Destroying the router stops the race too; if the lifetime is already stopped, the callback
    // runs right here.
    std::stop_callback endRace(m_lifetime.get_token(), [race] { race->stop.request_stop(); });
    // QCoro tasks start when called, so both sides already run before the first co_await, and
    // awaiting one after the other takes only as long as the slower.
    auto session = sessionSide(m_services.session, race);
    auto timer = timerSide(race);
    co_await std::move(session);
    co_await std::move(timer);
    if (!self)
        co_return;

    co_await manager->loadBots(m_lifetime.get_token());
    if (!self)
        co_return;

    // Set only after the bots are loaded: showMainScreen() chooses by their number, and routing
    // earlier could show the wizard to a user who has bots.
    m_startedUp = true;
    if (!m_services.session->isAuthenticated()) {
        setScreen(Screen::Auth);
        co_return;
    }
    if (const auto userId = m_services.session->currentUserId())
        identifyUser(*userId);
    showMainScreen();
}

void ScreenRouter::authenticationChanged(bool signedIn)
{
    // The start-up sequence routes once the store is loaded; its route stays.
    if (!m_startedUp)
        return;
    if (!signedIn) {
        setScreen(Screen::Auth);
        return;
    }
    if (const auto userId = m_services.session->currentUserId())
        identifyUser(*userId);
    showMainScreen();
}

QCoro::Task<> ScreenRouter::completeWizard(BotConfig config, std::optional<TokenVerificationResult> verification)
{
    if (m_screen != Screen::Wizard || m_completedWizardKey == m_wizardKey)
        co_return;
    // Marked before the first wait, so a second finish of wizard 1 during the store returns above;
    // addBot() then makes key 2, which may finish in its turn.
    m_completedWizardKey = m_wizardKey;
    const int wizardKey = m_wizardKey;
    QPointer<ScreenRouter> self(this);
    BotManager *manager = m_services.manager;
    const bool stored = co_await manager->addBot(config);
    if (!self)
        co_return;
    // A failed store does not end the wizard: the bot is still started, with the warning in its
    // output.
    if (!stored)
        manager->appendOutput(config.id, QString::fromLatin1(kKeychainWarning));
    const auto error = manager->startBot(config.id);
    if (!error && verification) {
        if (const auto link = chatLink(verification->username); link && m_services.urlOpener)
            m_services.urlOpener->openURL(*link);
    }
    // Signed out or moved on while the bot was stored: the screen shown now stays.
    if (m_screen == Screen::Wizard && m_wizardKey == wizardKey)
        setScreen(Screen::Dashboard);
}

void ScreenRouter::cancelWizard()
{
    if (m_screen == Screen::Wizard)
        setScreen(Screen::Dashboard);
}

void ScreenRouter::addBot()
{
    // The key goes up even when the wizard is already shown; setScreen() then does nothing, and
    // the new key alone marks a new wizard.
    ++m_wizardKey;
    Q_EMIT wizardKeyChanged();
    setScreen(Screen::Wizard);
}

void ScreenRouter::handleOpenURL(const QString &url)
{
    // The host compared as sent: QUrl would lower-case it.
    static const QRegularExpression authority(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*)"));
    const auto match = authority.match(url);
    if (!match.hasMatch())
        return;
    QString host = match.captured(1);
    if (const qsizetype at = host.lastIndexOf(u'@'); at >= 0)
        host = host.mid(at + 1);
    if (const qsizetype colon = host.indexOf(u':'); colon >= 0)
        host.truncate(colon);
    if (host != QLatin1String("auth-callback"))
        return;
    m_services.session->handleOAuthCallback(url);
}

std::optional<QUrl> ScreenRouter::chatLink(const QString &username)
{
    // Slashes, question marks and hashes do not match, so the name cannot add a path or query of
    // its own to the link.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_]{1,64}$"));
    if (!valid.match(username).hasMatch())
        return std::nullopt;
    const QUrl link(telegramLinkBase() + u'/' + username, QUrl::StrictMode);
    if (!link.isValid() || (link.scheme() != QLatin1String("https") && link.scheme() != QLatin1String("http")))
        return std::nullopt;
    return link;
}

void ScreenRouter::setScreen(Screen screen)
{
    if (m_screen == screen)
        return;
    m_screen = screen;
    Q_EMIT screenChanged();
}

void ScreenRouter::showMainScreen()
{
    if (m_services.manager->bots().isEmpty()) {
        // Coming to the wizard from elsewhere (a sign-in, the start) is a new wizard:
        // one finished or half-filled before never comes back.
        if (m_screen != Screen::Wizard) {
            ++m_wizardKey;
            Q_EMIT wizardKeyChanged();
        }
        setScreen(Screen::Wizard);
        return;
    }
    setScreen(Screen::Dashboard);
}

void ScreenRouter::identifyUser(const QString &userId)
{
    if (!m_services.analytics)
        return;
    const QString version = Settings::value(Settings::kAppVersion);
    m_services.analytics->identify(userId,
                                   {{QStringLiteral("app_version"), version.isEmpty() ? QStringLiteral("unknown") : version},
                                    {QStringLiteral("os_version"), QSysInfo::prettyProductName()},
                                    {QStringLiteral("cpu_architecture"), QString::fromLatin1(kCpuArchitecture)},
                                    {QStringLiteral("bots_count"), int(m_services.manager->bots().size())}});
}

void ScreenRouter::botsCountChanged()
{
    const qsizetype count = m_services.manager->bots().size();
    // botsChanged alone does not mean a new number: a count going from 2 to 3 is sent, an edit
    // that leaves it at 3 is not.
    if (count == m_botsCount)
        return;
    m_botsCount = count;
    if (m_services.analytics)
        m_services.analytics->setUserProperties({{QStringLiteral("bots_count"), int(count)}});
}

} // namespace tessivane
