#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

// The signed-in account as the settings window shows it: the app hands it an
// adapter over its account manager. Subclasses emit accountChanged whenever the
// name or the address changes.
class SettingsAccount : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app hands the settings window its account")

    Q_PROPERTY(QString displayName READ displayName NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(QString avatarLetter READ avatarLetter NOTIFY accountChanged)

public:
    using QObject::QObject;

    // The user's full name, else "User".
    virtual QString displayName() const = 0;
    // Empty when none is known.
    virtual QString email() const = 0;
    // Ends with no current user, whether the backend answered or not.
    virtual QCoro::Task<> signOut() = 0;

    // The first user-perceived character of the name, in upper case.
    QString avatarLetter() const { return avatarLetterOf(displayName()); }
    static QString avatarLetterOf(const QString &name);

    // Starts a sign-out and returns at once; each press starts its own.
    Q_INVOKABLE void requestSignOut();

Q_SIGNALS:
    void accountChanged();
};

} // namespace tessivane
