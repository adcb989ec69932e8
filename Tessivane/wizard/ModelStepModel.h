#pragma once

#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessivane {

class AnalyticsTracking;
class WizardState;

// The model page: the current models as large cards, the older ones behind a
// toggle. A click selects a model and reports it; Continue is always there.
class ModelStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    // Each card: {id, name, description, symbol, priceLabel, priceColor}.
    Q_PROPERTY(QVariantList currentModels READ currentModels CONSTANT)
    Q_PROPERTY(QVariantList olderModels READ olderModels CONSTANT)
    Q_PROPERTY(QString selectedModelId READ selectedModelId NOTIFY selectedModelIdChanged)

public:
    ModelStepModel(WizardState *state, std::function<void(WizardStep)> goToStep, AnalyticsTracking *analytics,
                   QObject *parent = nullptr);

    QVariantList currentModels() const;
    QVariantList olderModels() const;
    QString selectedModelId() const;

    // A click on a card; the selected card again reports again.
    Q_INVOKABLE void select(const QString &modelId);
    Q_INVOKABLE void continueToNext();

Q_SIGNALS:
    void selectedModelIdChanged();

private:
    QPointer<WizardState> m_state;
    std::function<void(WizardStep)> m_goToStep;
    AnalyticsTracking *m_analytics;
};

} // namespace tessivane
