#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

class AccountProfile;

// The account footer at the foot of the sidebar: who is signed in, and a popover
// with the address and Sign Out.
class ProfileFooterModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The dashboard's view model makes the footer's")
    Q_PROPERTY(QString displayName READ displayName NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(QString avatarLetter READ avatarLetter NOTIFY accountChanged)
    Q_PROPERTY(bool showPopover READ showPopover WRITE setShowPopover NOTIFY showPopoverChanged)

public:
    explicit ProfileFooterModel(AccountProfile *account, QObject *parent = nullptr);

    // The first user-perceived character of the name in upper case ("ß" gives "SS").
    static QString avatarLetter(const QString &displayName);

    QString displayName() const;
    QString email() const;
    QString avatarLetter() const { return avatarLetter(displayName()); }
    bool showPopover() const { return m_showPopover; }
    void setShowPopover(bool show);

    // A click on the footer opens or closes the popover.
    Q_INVOKABLE void toggle();
    // Closes the popover at once, then starts the sign-out.
    Q_INVOKABLE void signOut();

Q_SIGNALS:
    void accountChanged();
    void showPopoverChanged();

private:
    QPointer<AccountProfile> m_account;
    bool m_showPopover = false;
};

} // namespace tessivane
