#include "Tessivane/settings/SettingsAccount.h"

#include "Tessivane/base/Graphemes.h"

namespace tessivane {

QString SettingsAccount::avatarLetterOf(const QString &name)
{
    // Unicode's default full mapping, whatever the locale: ß gives SS.
    return Graphemes::left(name, 1).toUpper();
}

void SettingsAccount::requestSignOut()
{
    signOut();
}

} // namespace tessivane
