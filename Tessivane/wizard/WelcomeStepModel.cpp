/*
 * Sets the wizard's track and reports it when the page appears, then hands over to the token step
 * on Continue. The two calls are independent: continueToNext() does not check that appeared() has
 * run.
 */
#include "Tessivane/wizard/WelcomeStepModel.h"

#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/wizard/WizardState.h"

namespace tessivane {

WelcomeStepModel::WelcomeStepModel(WizardState *state, std::function<void(WizardStep)> goToStep,
                                   AnalyticsTracking *analytics, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_goToStep(std::move(goToStep))
    , m_analytics(analytics)
{
}

void WelcomeStepModel::appeared()
{
    if (!m_state)
        return;
    // Set before the events, since both read the track's name back from the state; without a state
    // neither is sent.
    m_state->setTrack(OnboardingTrack::advanced);
    if (m_analytics)
        m_analytics->track(QString::fromLatin1(analytics::event::kWizardStarted),
                            {{QString::fromLatin1(analytics::property::kTrack), m_state->trackName()}});
    if (m_analytics)
        m_analytics->track(QString::fromLatin1(analytics::event::kTrackSelected),
                            {{QString::fromLatin1(analytics::property::kTrack), m_state->trackName()}});
}

void WelcomeStepModel::continueToNext()
{
    if (m_goToStep)
        m_goToStep(WizardStep::token);
}

} // namespace tessivane
