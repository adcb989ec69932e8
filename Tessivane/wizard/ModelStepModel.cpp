/*
 * Builds the model cards and records the choice in the WizardState. Both card lists come from
 * fixed arrays through one template, so they never need a change signal, while the selected id is
 * read from the state and follows its signal. select() turns the id of a card back into the enum,
 * and continueToNext() branches on the onboarding track.
 */
#include "Tessivane/wizard/ModelStepModel.h"

#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/wizard/WizardState.h"

#include <QColor>
#include <QVariantMap>

namespace tessivane {

namespace {

// The pointers refer to string literals, which outlive every copy of the struct.
struct CardTexts {
    const char *name;
    const char *description;
    const char *symbol;
    const char *priceLabel;
    unsigned priceColor;
};

CardTexts cardTexts(ClaudeModel model)
{
    // There is no default case, so a compiler can warn when an enumerator has no texts.
    switch (model) {
    case ClaudeModel::haiku:
        return {"Haiku 4.5", "Fast and light. Great for quick tasks", "hare", "Cheap", 0x4FAE4E};
    case ClaudeModel::sonnet:
        return {"Sonnet 4.5", "Previous generation balanced model", "scalemass", "Affordable", 0xF5A623};
    case ClaudeModel::opus:
        return {"Opus 4.5", "Previous generation flagship", "brain.head.profile", "Expensive", 0xE53935};
    case ClaudeModel::sonnet46:
        return {"Sonnet 4.6", "Balanced power. The sweet spot", "scalemass", "Affordable", 0xF5A623};
    case ClaudeModel::opus46:
        return {"Opus 4.6", "Maximum capability. Complex work", "brain.head.profile", "Expensive", 0xE53935};
    }
    // Reached by a value outside the cases above: empty texts and black.
    return {"", "", "", "", 0};
}

// N is deduced, so the two generations may differ in length; cards keep the array's order.
template<std::size_t N>
QVariantList cards(const std::array<ClaudeModel, N> &models)
{
    QVariantList result;
    for (ClaudeModel model : models) {
        const CardTexts texts = cardTexts(model);
        // Splits 0xRRGGBB into bytes: 0x4FAE4E gives 79, 174, 78.
        const QColor price = QColor::fromRgb((texts.priceColor >> 16) & 0xFF, (texts.priceColor >> 8) & 0xFF,
                                             texts.priceColor & 0xFF);
        // The id is the raw value that select() parses, so the two must stay a matching pair.
        result.append(QVariantMap{{QStringLiteral("id"), rawValue(model)},
                                  {QStringLiteral("name"), QString::fromUtf8(texts.name)},
                                  {QStringLiteral("description"), QString::fromUtf8(texts.description)},
                                  {QStringLiteral("symbol"), QString::fromUtf8(texts.symbol)},
                                  {QStringLiteral("priceLabel"), QString::fromUtf8(texts.priceLabel)},
                                  {QStringLiteral("priceColor"), price}});
    }
    return result;
}

} // namespace

ModelStepModel::ModelStepModel(WizardState *state, std::function<void(WizardStep)> goToStep,
                               AnalyticsTracking *analytics, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_goToStep(std::move(goToStep))
    , m_analytics(analytics)
{
    connect(state, &WizardState::selectedModelChanged, this, &ModelStepModel::selectedModelIdChanged);
}

QVariantList ModelStepModel::currentModels() const { return cards(currentGenerationModels); }
QVariantList ModelStepModel::olderModels() const { return cards(previousGenerationModels); }

QString ModelStepModel::selectedModelId() const
{
    return m_state ? m_state->selectedModelName() : QString();
}

void ModelStepModel::select(const QString &modelId)
{
    // An unknown id leaves the selection alone and sends no event.
    const std::optional<ClaudeModel> model = fromRawValue<ClaudeModel>(modelId);
    if (!model || !m_state)
        return;
    m_state->setSelectedModel(*model);
    if (m_analytics)
        m_analytics->track(QString::fromLatin1(analytics::event::kModelSelected),
                           {{QString::fromLatin1(analytics::property::kModel), rawValue(*model)}});
}

void ModelStepModel::continueToNext()
{
    if (!m_state || !m_goToStep)
        return;
    // The advanced track visits the voice method page first; any other track goes straight to the
    // Claude setup.
    m_goToStep(m_state->track() == OnboardingTrack::advanced ? WizardStep::voiceMethod : WizardStep::claudeSetup);
}

} // namespace tessivane
