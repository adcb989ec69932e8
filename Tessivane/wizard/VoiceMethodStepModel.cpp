/*
 * Turns the choices on the voice page into the wizard's next step. choose() and
 * setVoiceReplyEnabled() write them to WizardState and record an event, and continueToNext() later
 * reads them back from there. Local transcription leads to the model size page; the hosted one
 * leads to Claude setup, with a check of piper first when spoken replies are on.
 */
#include "Tessivane/wizard/VoiceMethodStepModel.h"

#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/WhisperSetup.h"
#include "Tessivane/wizard/WizardState.h"

#include <QVariantMap>

namespace tessivane {

VoiceMethodStepModel::VoiceMethodStepModel(WizardState *state, WhisperSetup *whisperSetup,
                                           std::function<void(WizardStep)> goToStep, AnalyticsTracking *analytics,
                                           QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_whisperSetup(whisperSetup)
    , m_goToStep(std::move(goToStep))
    , m_analytics(analytics)
{
    // The getters notified by changed depend on the voice method alone, so the spoken reply
    // setting needs no connection here.
    connect(state, &WizardState::voiceMethodChanged, this, &VoiceMethodStepModel::changed);
}

QVariantList VoiceMethodStepModel::cards() const
{
    // The method text comes back through choose(), so it must be a raw value of VoiceMethod; a
    // card with another name would do nothing when clicked.
    const auto card = [](const char *method, const char *icon, const char *accent, const char *name,
                         const char *tagline, const char *detail) {
        return QVariantMap{{QStringLiteral("method"), QString::fromUtf8(method)},
                           {QStringLiteral("icon"), QString::fromUtf8(icon)},
                           {QStringLiteral("accent"), QString::fromUtf8(accent)},
                           {QStringLiteral("name"), QString::fromUtf8(name)},
                           {QStringLiteral("tagline"), QString::fromUtf8(tagline)},
                           {QStringLiteral("detail"), QString::fromUtf8(detail)}};
    };
    // Local transcription runs on every processor here.
    return {card("openai", "cloud.fill", "brand", "OpenAI API", "Fast & reliable",
                 "Cloud-based transcription\nRequires API key"),
            card("local", "cpu.fill", "success", "Local", "Private & free", "Runs on your computer\n~200 MB")};
}

QString VoiceMethodStepModel::selectedMethod() const
{
    return m_state ? m_state->voiceMethodName() : QString();
}

bool VoiceMethodStepModel::keyFieldShown() const
{
    return m_state && m_state->voiceMethod() == VoiceMethod::openai;
}

bool VoiceMethodStepModel::continueEnabled() const
{
    // A chosen method is enough; the OpenAI key is not looked at here.
    return m_state && m_state->voiceMethod() != VoiceMethod::none;
}

void VoiceMethodStepModel::choose(const QString &method)
{
    // An unknown name gives no value. The name of none is refused too, so a choice can be changed
    // here but not taken back.
    const std::optional<VoiceMethod> chosen = fromRawValue<VoiceMethod>(method);
    if (!chosen || *chosen == VoiceMethod::none || !m_state)
        return;
    m_state->setVoiceMethod(*chosen);
    if (m_analytics)
        m_analytics->track(QString::fromLatin1(analytics::event::kVoiceMethodSelected),
                           {{QString::fromLatin1(analytics::property::kMethod), rawValue(*chosen)}});
}

void VoiceMethodStepModel::setVoiceReplyEnabled(bool enabled)
{
    // An unchanged value stops here, so each event stands for a real flip.
    if (!m_state || m_state->voiceReplyEnabled() == enabled)
        return;
    m_state->setVoiceReplyEnabled(enabled);
    if (m_analytics)
        m_analytics->track(QString::fromLatin1(analytics::event::kVoiceReplyToggled),
                           {{QString::fromLatin1(analytics::property::kEnabled), enabled}});
}

void VoiceMethodStepModel::continueToNext()
{
    // continueEnabled() is also the null test for m_state, which is used unguarded below.
    if (!continueEnabled() || !m_goToStep)
        return;
    // Local is tested first: with spoken replies on as well, piper is not asked from this page.
    if (m_state->voiceMethod() == VoiceMethod::local) {
        // Stored before the move, because the move can build the next page's model at once, and
        // that model is handed this same state.
        if (m_whisperSetup)
            m_state->setWhisperStatus(m_whisperSetup->checkStatus());
        m_goToStep(WizardStep::modelSize);
    } else if (m_state->voiceReplyEnabled()) {
        if (!m_checkingPiper)
            checkPiperAndContinue(QPointer<VoiceMethodStepModel>(this));
    } else {
        m_goToStep(WizardStep::claudeSetup);
    }
}

// Static with a QPointer, because the page may be deleted while piper runs; a member coroutine
// would be left with a dangling this.
QCoro::Task<> VoiceMethodStepModel::checkPiperAndContinue(QPointer<VoiceMethodStepModel> self)
{
    // Asking piper runs it: the page stays live meanwhile, and one press asks once.
    self->m_checkingPiper = true;
    // Held in the coroutine's frame, so it lasts through the wait even if the page does not.
    const PiperSetup piper;
    // The download page is passed over only when spoken replies would work: its
    // setup is the one that says what is missing, ffmpeg and either voice file included.
    const bool ready = co_await piper.isVoiceReady();
    if (!self)
        co_return;
    // Cleared before the move, which the host ignores while a transition is running; the next
    // press can then ask again.
    self->m_checkingPiper = false;
    if (self->m_goToStep)
        self->m_goToStep(ready ? WizardStep::claudeSetup : WizardStep::piperDownload);
}

void VoiceMethodStepModel::skip()
{
    // The state is not touched, so a method already chosen stays chosen.
    if (m_goToStep)
        m_goToStep(WizardStep::claudeSetup);
}

} // namespace tessivane
