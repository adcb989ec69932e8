/*
 * Keeps no verdict of its own about the token: the getters work it out from WizardState on each
 * call, and the state's signals come back as one changed signal that makes the page read them
 * again. verify() starts a coroutine that writes its outcome into the state, and a stored
 * verification is what lets continueToNext() move on. An edit of the token removes that
 * verification, so the path starts again from the shape check.
 */
#include "Tessivane/wizard/TokenStepModel.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Desktop.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/telegram/TelegramLinks.h"
#include "Tessivane/telegram/TokenVerification.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/wizard/WizardState.h"

#include <QCoro/QCoroTask>
#include <QRegularExpression>
#include <QUrl>

using namespace std::chrono_literals;

namespace tessivane {

namespace {

constexpr auto kCopiedConfirmation = 1300ms;

} // namespace

// The state must not be null: it is connected to here, and the getters read it unguarded.
TokenStepModel::TokenStepModel(WizardState *state, std::function<void(WizardStep)> goToStep, Services services,
                               QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_goToStep(std::move(goToStep))
    , m_services(std::move(services))
{
    // Any edit of the token drops what was learnt about the one before.
    connect(state, &WizardState::tokenChanged, this, [this] {
        // The in-flight flag is left alone. A running check clears it when it returns, so
        // canVerify() stays false after an edit until then.
        m_state->setTokenVerification(std::nullopt);
        m_state->setTokenVerificationError({});
    });
    // Connected after the handler above, and Qt calls slots in the order of connection: when an
    // edit's own changed goes out, the old result is already gone.
    for (auto signal : {&WizardState::tokenChanged, &WizardState::tokenVerificationChanged,
                        &WizardState::tokenVerificationErrorChanged, &WizardState::isTokenVerificationInFlightChanged})
        connect(state, signal, this, &TokenStepModel::changed);
}

TokenStepModel::~TokenStepModel() = default;

QStringList TokenStepModel::guideSteps() const
{
    return {
        QStringLiteral("Find @BotFather in Telegram and verify the blue checkmark."),
        QStringLiteral("Open the chat and tap Start."),
        QStringLiteral("Send /newbot."),
        QStringLiteral("Set a display name for your bot."),
        QStringLiteral("Set a unique username that ends with \"bot\"."),
        QStringLiteral("Copy the HTTP API token BotFather sends you."),
        QStringLiteral("Store the token securely. It gives full control of your bot."),
    };
}

bool TokenStepModel::isWellFormed(const QString &token)
{
    // Digits, one colon, then at least 30 characters of the second set: "42:" with 30 letters
    // passes, with 29 it fails. Nothing is trimmed, so a space at either end fails too.
    static const QRegularExpression shape(QStringLiteral("^[0-9]+:[A-Za-z0-9_\\-]{30,}$"));
    // $ would also match before a final line break.
    return !token.endsWith(u'\n') && shape.match(token).hasMatch();
}

bool TokenStepModel::formatValid() const { return isWellFormed(m_state->token()); }
bool TokenStepModel::tokenEmpty() const { return m_state->token().isEmpty(); }

QString TokenStepModel::fieldValidity() const
{
    // An empty token would fail the shape test, so it is answered first and gets no mark instead
    // of "invalid".
    if (tokenEmpty())
        return {};
    return formatValid() ? QStringLiteral("valid") : QStringLiteral("invalid");
}

QString TokenStepModel::hint() const
{
    if (tokenEmpty())
        return QStringLiteral("Create your bot first, then paste the token here.");
    return formatValid() ? QStringLiteral("Token format looks good.")
                         : QStringLiteral("Expected format: 123456789:ABCdef...");
}

QString TokenStepModel::formatRowText() const
{
    return formatValid() ? QStringLiteral("Valid token format") : QStringLiteral("Invalid token format");
}

// verify() itself tests only the in-flight half, so the shape is for the caller to test first.
bool TokenStepModel::canVerify() const { return formatValid() && !m_state->isTokenVerificationInFlight(); }

QString TokenStepModel::verifyLabel() const
{
    return m_state->isTokenVerificationInFlight() ? QStringLiteral("Verifying...") : QStringLiteral("Verify Token");
}

bool TokenStepModel::verified() const { return m_state->tokenVerification().has_value(); }

QString TokenStepModel::verifiedUsername() const
{
    return verified() ? u'@' + m_state->tokenVerification()->username : QString();
}

QString TokenStepModel::errorText() const { return m_state->tokenVerificationError(); }

QString TokenStepModel::copiedCaption() const
{
    return m_copiedCommand.isEmpty() ? QString()
                                     : QStringLiteral("Copied ") + m_copiedCommand + QStringLiteral(" to clipboard");
}

void TokenStepModel::verify()
{
    if (m_state->isTokenVerificationInFlight())
        return;
    // Set before the coroutine starts, because it runs at once up to its first wait. Set
    // afterwards, the flag would stay on for good if the check ended without waiting.
    m_state->setTokenVerificationInFlight(true);
    m_state->setTokenVerificationError({});

    // The check belongs to the wizard, not to this page: it ends in the state even
    // when the page was left meanwhile, and a result for a token that has since
    // been edited is dropped.
    [](QPointer<WizardState> state, QString token, std::shared_ptr<URLFetching> fetcher,
       AnalyticsTracking *tracker) -> QCoro::Task<> {
        // The coroutine's frame keeps its own copies of the parameters. Captures would live in the
        // lambda object, which is destroyed at the end of the statement while the check may still
        // be waiting.
        auto outcome = co_await verifyBotToken(token, fetcher);
        if (!state)
            co_return;
        // The edit has already cleared result and error, so only the flag is left to reset;
        // without that, verify() would refuse every later press. The comparison is by value: a
        // token changed and then restored still takes this answer.
        if (state->token() != token) {
            state->setTokenVerificationInFlight(false);
            co_return;
        }
        // Failed checks are recorded too, with success false. The tracker is a plain pointer and
        // has to outlive the check.
        if (tracker)
            tracker->track(QString::fromLatin1(analytics::event::kTokenVerified),
                             {{QString::fromLatin1(analytics::property::kSuccess), outcome.has_value()}});
        if (outcome) {
            state->setTokenVerification(*outcome);
        } else {
            // An earlier success may still be stored when the same token is checked again; a
            // failure now removes it and closes Continue.
            state->setTokenVerification(std::nullopt);
            const QString description = outcome.error().description();
            state->setTokenVerificationError(description.isEmpty() ? QStringLiteral("Token verification failed.")
                                                                   : description);
        }
        // Last, so the outcome is already in the state when the label leaves "Verifying...".
        state->setTokenVerificationInFlight(false);
    }(m_state, m_state->token(), m_services.fetcher, m_services.analytics);
}

void TokenStepModel::copyCommand(const QString &command)
{
    if (m_services.pasteboard)
        m_services.pasteboard->copyText(command);
    setCopiedCommand(command);
    [](QPointer<TokenStepModel> self, QString command) -> QCoro::Task<> {
        co_await sleepFor(kCopiedConfirmation);
        // A later copy must keep its own full time: with one command copied at 0 ms and another at
        // 800 ms, the first timer finds a different command at 1300 ms and leaves it, and the
        // second clears it at 2100 ms.
        if (self && self->m_copiedCommand == command)
            self->setCopiedCommand({});
    }(this, command);
}

void TokenStepModel::setCopiedCommand(const QString &command)
{
    if (m_copiedCommand == command)
        return;
    m_copiedCommand = command;
    Q_EMIT copiedCommandChanged();
}

void TokenStepModel::openBotFather()
{
    const QUrl url(telegramLinkBase() + QStringLiteral("/BotFather"));
    if (url.isValid() && m_services.links)
        m_services.links->openURL(url);
}

void TokenStepModel::continueToNext()
{
    // Tested here as well as in continueEnabled(), since QML can call this at any time; calling an
    // empty std::function would throw.
    if (verified() && m_goToStep)
        m_goToStep(WizardStep::project);
}

} // namespace tessivane
