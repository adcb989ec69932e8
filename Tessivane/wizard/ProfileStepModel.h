#pragma once

#include "Tessivane/wizard/WizardState.h"
#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessivane {


// The profile page: three optional texts whose placeholders are the defaults a
// new bot gets, and a bot name that must not carry a brand term.
class ProfileStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    Q_PROPERTY(tessivane::WizardState *state READ state CONSTANT)
    Q_PROPERTY(QString namePlaceholder READ namePlaceholder NOTIFY changed)
    Q_PROPERTY(QString descriptionPlaceholder READ descriptionPlaceholder NOTIFY changed)
    Q_PROPERTY(QString shortDescriptionPlaceholder READ shortDescriptionPlaceholder NOTIFY changed)
    // "" (no mark), "valid" or "invalid".
    Q_PROPERTY(QString nameValidity READ nameValidity NOTIFY changed)
    Q_PROPERTY(QString nameHint READ nameHint NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)

public:
    ProfileStepModel(WizardState *state, std::function<void(WizardStep)> goToStep, QObject *parent = nullptr);

    WizardState *state() const { return m_state; }
    QString namePlaceholder() const;
    QString descriptionPlaceholder() const;
    QString shortDescriptionPlaceholder() const;
    QString nameValidity() const;
    QString nameHint() const;
    bool continueEnabled() const;

    Q_INVOKABLE void continueToNext();

Q_SIGNALS:
    void changed();

private:
    QPointer<WizardState> m_state;
    std::function<void(WizardStep)> m_goToStep;
};

} // namespace tessivane
