#pragma once

#include <QObject>
#include <QString>

namespace tessivane {

// What the account footer needs of the signed-in account. The application gives
// one over its account manager; tests give a fake.
class AccountProfile : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The user's "full_name" as stored (possibly empty), "User" when there is none.
    virtual QString displayName() const = 0;
    // The account's address; empty when none is known.
    virtual QString email() const = 0;
    // Starts a sign-out and returns at once; it ends signed out, whatever the backend answers.
    virtual void signOut() = 0;

Q_SIGNALS:
    // The display name or the address may have changed.
    void changed();
};

} // namespace tessivane
