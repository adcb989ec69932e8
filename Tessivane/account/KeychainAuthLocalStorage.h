#pragma once

#include "Tessivane/account/AuthLocalStorage.h"
#include "Tessivane/base/Keychain.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <expected>
#include <optional>

namespace tessivane {

// The sign-in client's session storage, kept in the Secret Service: the key is
// the account, `service` the service. Failures pass through to the client.
class KeychainAuthLocalStorage final : public AuthLocalStorage {
public:
    explicit KeychainAuthLocalStorage(QString service = QString::fromLatin1(kKeychainService));

    QString service() const { return m_service; }

    QCoro::Task<std::expected<void, KeychainError>> store(QString key, QByteArray value) const override;
    QCoro::Task<std::expected<std::optional<KeychainItemData>, KeychainError>> retrieve(QString key) const override;
    QCoro::Task<std::expected<void, KeychainError>> remove(QString key) const override;

private:
    QString m_service;
};

} // namespace tessivane
