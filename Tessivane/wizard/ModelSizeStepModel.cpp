/*
 * Presents the Whisper sizes as cards and decides which wizard page follows. The WizardState holds
 * what the methods share: appeared() writes the fresh status and a default size there, sizes() and
 * selectedSize() read them back, and continueToNext() chooses the page from them. Its change
 * signals are passed on as changed, so QML reads the cards again. When tools and model are present
 * but spoken replies are on, a coroutine checks the voice before leaving the page.
 */
#include "Tessivane/wizard/ModelSizeStepModel.h"

#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/WhisperSetup.h"
#include "Tessivane/wizard/WizardState.h"

#include <QVariantMap>

namespace tessivane {

namespace {

// A size with no entry in the map counts as not downloaded.
bool downloaded(const WhisperStatus &status, WhisperModelSize size)
{
    const auto found = status.models.find(size);
    return found != status.models.end() && found->second;
}

} // namespace

ModelSizeStepModel::ModelSizeStepModel(WizardState *state, WhisperSetup *whisperSetup,
                                       std::function<void(WizardStep)> goToStep, AnalyticsTracking *analytics,
                                       QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_whisperSetup(whisperSetup)
    , m_goToStep(std::move(goToStep))
    , m_analytics(analytics)
{
    connect(state, &WizardState::modelSizeChanged, this, &ModelSizeStepModel::changed);
    connect(state, &WizardState::whisperStatusChanged, this, &ModelSizeStepModel::changed);
}

QVariantList ModelSizeStepModel::sizes() const
{
    if (!m_state)
        return {};
    struct Texts {
        const char *number;
        const char *description;
        const char *speed;
    };
    QVariantList result;
    for (WhisperModelSize size : allWhisperModelSizes) {
        // The last branch takes whatever is neither base nor small. The unit below tests for
        // medium separately, so the two must agree: "1.5" goes with GB, "142" and "466" with MB.
        const Texts texts = size == WhisperModelSize::base    ? Texts{"142", "Good for clear speech", "Fastest"}
                            : size == WhisperModelSize::small ? Texts{"466", "Better accuracy", "Balanced"}
                                                              : Texts{"1.5", "Best accuracy", "Slower"};
        QString name = rawValue(size);
        // Indexing needs a raw value that is not empty.
        name[0] = name[0].toUpper();
        result.append(QVariantMap{
            {QStringLiteral("size"), rawValue(size)},
            {QStringLiteral("number"), QString::fromUtf8(texts.number)},
            {QStringLiteral("unit"), size == WhisperModelSize::medium ? QStringLiteral("GB") : QStringLiteral("MB")},
            {QStringLiteral("name"), name},
            {QStringLiteral("description"), QString::fromUtf8(texts.description)},
            {QStringLiteral("speed"), QString::fromUtf8(texts.speed)},
            {QStringLiteral("downloaded"), downloaded(m_state->whisperStatus(), size)}});
    }
    return result;
}

QString ModelSizeStepModel::selectedSize() const
{
    return m_state ? rawValue(m_state->modelSize()) : QString();
}

void ModelSizeStepModel::appeared()
{
    if (!m_state || !m_whisperSetup)
        return;
    // Must come before the loop, which reads the status back from the state.
    m_state->setWhisperStatus(m_whisperSetup->checkStatus());
    // The first downloaded size in list order replaces an earlier choice; with none on disk the
    // choice stays.
    for (WhisperModelSize size : allWhisperModelSizes) {
        if (downloaded(m_state->whisperStatus(), size)) {
            m_state->setModelSize(size);
            break;
        }
    }
}

void ModelSizeStepModel::select(const QString &size)
{
    // An unknown size changes nothing and reports nothing.
    const std::optional<WhisperModelSize> chosen = fromRawValue<WhisperModelSize>(size);
    if (!chosen || !m_state)
        return;
    m_state->setModelSize(*chosen);
    if (m_analytics)
        m_analytics->track(QString::fromLatin1(analytics::event::kWhisperModelSelected),
                           {{QString::fromLatin1(analytics::property::kModelSize), rawValue(*chosen)}});
}

void ModelSizeStepModel::continueToNext()
{
    if (!m_state || !m_goToStep)
        return;
    // The status read on arrival decides; it is not read again.
    const WhisperStatus status = m_state->whisperStatus();
    // Order matters: missing tools or a missing model lead to the download page whatever the voice
    // setting. A further click while the voice check is pending does nothing.
    if (!status.toolsReady || !downloaded(status, m_state->modelSize()))
        m_goToStep(WizardStep::voiceDownload);
    else if (!m_state->voiceReplyEnabled())
        m_goToStep(WizardStep::claudeSetup);
    else if (!m_checkingVoice)
        checkVoiceAndContinue(QPointer<ModelSizeStepModel>(this));
}

// Static, with the pointer by value, so the coroutine's frame keeps a guarded pointer while the
// model may be destroyed.
QCoro::Task<> ModelSizeStepModel::checkVoiceAndContinue(QPointer<ModelSizeStepModel> self)
{
    // Passing over the Whisper download must not pass over the voice's: a bot
    // saved with spoken replies on and no voice would answer in text only.
    self->m_checkingVoice = true;
    const PiperSetup piper;
    const bool ready = co_await piper.isVoiceReady();
    // The page may have gone during the wait; no member may be touched before this test.
    if (!self)
        co_return;
    // Cleared before moving on, so Continue works again if the user returns.
    self->m_checkingVoice = false;
    if (self->m_goToStep)
        self->m_goToStep(ready ? WizardStep::claudeSetup : WizardStep::piperDownload);
}

} // namespace tessivane
