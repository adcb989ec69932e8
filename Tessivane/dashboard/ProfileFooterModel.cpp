/*
 * Reads the name and address from the account at each call and keeps no copy, so relaying the
 * account's changes is enough to refresh the footer.
 */
#include "Tessivane/dashboard/ProfileFooterModel.h"

#include "Tessivane/base/Graphemes.h"
#include "Tessivane/dashboard/AccountProfile.h"

namespace tessivane {

ProfileFooterModel::ProfileFooterModel(AccountProfile *account, QObject *parent)
    : QObject(parent)
    , m_account(account)
{
    if (account) {
        connect(account, &AccountProfile::changed, this, &ProfileFooterModel::accountChanged);
        // A QPointer is already null when destroyed is sent, so bindings that read again here get
        // "User" and an empty address.
        connect(account, &QObject::destroyed, this, &ProfileFooterModel::accountChanged);
    }
}

QString ProfileFooterModel::avatarLetter(const QString &displayName)
{
    return Graphemes::left(displayName, 1).toUpper();
}

QString ProfileFooterModel::displayName() const
{
    return m_account ? m_account->displayName() : QStringLiteral("User");
}

QString ProfileFooterModel::email() const
{
    return m_account ? m_account->email() : QString();
}

void ProfileFooterModel::setShowPopover(bool show)
{
    // Setting the same value sends no signal, so a sign-out with the popover closed announces
    // nothing.
    if (m_showPopover == show)
        return;
    m_showPopover = show;
    Q_EMIT showPopoverChanged();
}

void ProfileFooterModel::toggle()
{
    setShowPopover(!m_showPopover);
}

void ProfileFooterModel::signOut()
{
    setShowPopover(false);
    if (m_account)
        m_account->signOut();
}

} // namespace tessivane
