#include "Tessivane/wizard/CompletionStepModel.h"

#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/wizard/WizardState.h"

#include <QColor>
#include <QVariantMap>

namespace tessivane {

CompletionStepModel::CompletionStepModel(WizardState *state, std::function<void()> onFinish,
                                         AnalyticsTracking *analytics, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_onFinish(std::move(onFinish))
    , m_analytics(analytics)
{
}

QVariantList CompletionStepModel::pills() const
{
    // A colour by palette name, or an sRGB colour of its own.
    const auto pill = [](const char *icon, const char *text, const QVariant &color) {
        return QVariantMap{{QStringLiteral("icon"), QString::fromUtf8(icon)},
                           {QStringLiteral("text"), QString::fromUtf8(text)},
                           {QStringLiteral("color"), color}};
    };
    const QVariantMap voice = pill("waveform", "Voice Ready", QColor::fromRgb(139, 92, 246));
    if (m_state && m_state->botMode() == BotMode::chat)
        return {pill("bubble.left.fill", "General Chat", QColor::fromRgb(24, 98, 136)),
                pill("brain.head.profile", "Claude AI", QStringLiteral("brand")), voice};
    return {pill("bolt.fill", "Agent SDK", QStringLiteral("brand")),
            pill("lock.shield.fill", "Permission Control", QStringLiteral("success")), voice};
}

void CompletionStepModel::appeared()
{
    if (!m_state || !m_analytics)
        return;
    QVariantMap properties{{QString::fromLatin1(analytics::property::kModel), m_state->selectedModelName()},
                           {QString::fromLatin1(analytics::property::kVoiceMethod), m_state->voiceMethodName()},
                           {QString::fromLatin1(analytics::property::kHasVoiceReply), m_state->voiceReplyEnabled()}};
    m_analytics->track(QString::fromLatin1(analytics::event::kBotCreated), properties);
    properties.insert(QString::fromLatin1(analytics::property::kTrack), m_state->trackName());
    m_analytics->track(QString::fromLatin1(analytics::event::kWizardCompleted), properties);
}

void CompletionStepModel::finish()
{
    if (m_onFinish)
        m_onFinish();
}

} // namespace tessivane
