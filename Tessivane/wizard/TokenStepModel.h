#pragma once

#include "Tessivane/wizard/WizardState.h"
#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace tessivane {

class AnalyticsTracking;
class Pasteboard;
class URLFetching;
class URLOpening;

// The token page: the BotFather guide and its two command chips, the token's
// shape while it is typed, and the live check against the Bot API on request.
// The answers live in the wizard's state; the page keeps only which command was
// copied last.
class TokenStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    Q_PROPERTY(tessivane::WizardState *state READ state CONSTANT)
    Q_PROPERTY(QStringList guideSteps READ guideSteps CONSTANT)
    Q_PROPERTY(bool formatValid READ formatValid NOTIFY changed)
    Q_PROPERTY(bool tokenEmpty READ tokenEmpty NOTIFY changed)
    // "" (no mark), "valid" or "invalid": the field's border and hint colour.
    Q_PROPERTY(QString fieldValidity READ fieldValidity NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString formatRowText READ formatRowText NOTIFY changed)
    Q_PROPERTY(bool canVerify READ canVerify NOTIFY changed)
    Q_PROPERTY(QString verifyLabel READ verifyLabel NOTIFY changed)
    Q_PROPERTY(bool verified READ verified NOTIFY changed)
    Q_PROPERTY(QString verifiedUsername READ verifiedUsername NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)
    Q_PROPERTY(QString copiedCommand READ copiedCommand NOTIFY copiedCommandChanged)
    Q_PROPERTY(QString copiedCaption READ copiedCaption NOTIFY copiedCommandChanged)

public:
    struct Services {
        std::shared_ptr<URLFetching> fetcher;
        AnalyticsTracking *analytics = nullptr;
        URLOpening *links = nullptr;
        Pasteboard *pasteboard = nullptr;
    };

    TokenStepModel(WizardState *state, std::function<void(WizardStep)> goToStep, Services services,
                   QObject *parent = nullptr);
    ~TokenStepModel() override;

    WizardState *state() const { return m_state; }
    QStringList guideSteps() const;

    // "^[0-9]+:[A-Za-z0-9_-]{30,}$" over the token exactly as typed.
    static bool isWellFormed(const QString &token);

    bool formatValid() const;
    bool tokenEmpty() const;
    QString fieldValidity() const;
    QString hint() const;
    QString formatRowText() const;
    bool canVerify() const;
    QString verifyLabel() const;
    bool verified() const;
    bool continueEnabled() const { return verified(); }
    QString verifiedUsername() const;
    QString errorText() const;
    QString copiedCommand() const { return m_copiedCommand; }
    QString copiedCaption() const;

    // One check at a time; a press while one runs does nothing.
    Q_INVOKABLE void verify();
    // Puts the command on the clipboard and shows it as copied for 1.3 s.
    Q_INVOKABLE void copyCommand(const QString &command);
    Q_INVOKABLE void openBotFather();
    Q_INVOKABLE void continueToNext();

Q_SIGNALS:
    void changed();
    void copiedCommandChanged();

private:
    void setCopiedCommand(const QString &command);

    QPointer<WizardState> m_state;
    std::function<void(WizardStep)> m_goToStep;
    Services m_services;
    QString m_copiedCommand;
};

} // namespace tessivane
