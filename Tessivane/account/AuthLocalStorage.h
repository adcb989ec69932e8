#pragma once

#include "Tessivane/base/Keychain.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <expected>
#include <optional>

namespace tessivane {

// Where the sign-in client keeps its session: store a value under a key, read it
// back (none when absent), remove it.
class AuthLocalStorage {
public:
    virtual ~AuthLocalStorage() = default;

    virtual QCoro::Task<std::expected<void, KeychainError>> store(QString key, QByteArray value) const = 0;
    virtual QCoro::Task<std::expected<std::optional<KeychainItemData>, KeychainError>> retrieve(QString key) const = 0;
    virtual QCoro::Task<std::expected<void, KeychainError>> remove(QString key) const = 0;
};

} // namespace tessivane
