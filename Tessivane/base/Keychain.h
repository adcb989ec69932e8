#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <expected>
#include <optional>

namespace tessivane {

// Why a Secret Service operation failed; `status` is QtKeychain's error code.
struct KeychainError {
    enum class Kind { unableToStore, unableToRetrieve, unableToRemove };
    Kind kind = Kind::unableToStore;
    qint32 status = 0;

    QString description() const;
};

// The bytes of one item. (A struct, not a bare QByteArray: g++ 12 cannot
// instantiate QCoro's task over std::expected<std::optional<QByteArray>, ...>.)
struct KeychainItemData {
    QByteArray bytes;
    bool operator==(const KeychainItemData &) const = default;
};

// The service every item of ours is stored under.
inline constexpr auto kKeychainService = "com.korrimbale.tessivane";

// Items in the Secret Service over QtKeychain. Each operation waits for its job
// without a nested event loop, and never falls back to plain-text storage.
namespace Keychain {

// Stores or replaces one item.
QCoro::Task<std::expected<void, KeychainError>> store(QByteArray data, QString account, QString service);
// The item's bytes; nullopt when there is none or access was refused.
QCoro::Task<std::expected<std::optional<KeychainItemData>, KeychainError>> retrieve(QString account, QString service);
// Deletes one item; a missing item counts as success.
QCoro::Task<std::expected<void, KeychainError>> remove(QString account, QString service);

} // namespace Keychain
} // namespace tessivane
