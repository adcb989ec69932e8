/*
 * Adapts the session storage interface to Keychain, pairing the caller's key with the one service
 * fixed at construction, so an entry is found again only under the same service.
 */
#include "Tessivane/account/KeychainAuthLocalStorage.h"

namespace tessivane {

KeychainAuthLocalStorage::KeychainAuthLocalStorage(QString service)
    : m_service(std::move(service))
{
}

QCoro::Task<std::expected<void, KeychainError>> KeychainAuthLocalStorage::store(QString key, QByteArray value) const
{
    return Keychain::store(std::move(value), std::move(key), m_service);
}

QCoro::Task<std::expected<std::optional<KeychainItemData>, KeychainError>>
KeychainAuthLocalStorage::retrieve(QString key) const
{
    // Account first, then service: both are QStrings, so a swap would still compile.
    return Keychain::retrieve(std::move(key), m_service);
}

QCoro::Task<std::expected<void, KeychainError>> KeychainAuthLocalStorage::remove(QString key) const
{
    return Keychain::remove(std::move(key), m_service);
}

} // namespace tessivane
