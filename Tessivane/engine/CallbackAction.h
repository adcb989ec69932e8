#pragma once

#include "Tessivane/bot/BotConfig.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <variant>

namespace tessivane {

enum class PermissionDecision { allow, deny };
enum class SessionChoice { newSession, resume };
enum class ControlCommand { stop, permissions, permToggle };

// The decoded callback data of a pressed inline button.
class CallbackAction {
public:
    struct Permission {
        PermissionDecision decision = PermissionDecision::deny;
        QString requestId;
        bool operator==(const Permission &) const = default;
    };
    struct Model {
        ClaudeModel model = ClaudeModel::sonnet;
        bool operator==(const Model &) const = default;
    };
    struct Session {
        SessionChoice choice = SessionChoice::newSession;
        bool operator==(const Session &) const = default;
    };
    struct Control {
        ControlCommand command = ControlCommand::stop;
        bool operator==(const Control &) const = default;
    };
    using Value = std::variant<Permission, Model, Session, Control>;

    Value value;

    static CallbackAction permission(PermissionDecision decision, QString requestId);
    static CallbackAction model(ClaudeModel model);
    static CallbackAction session(SessionChoice choice);
    static CallbackAction control(ControlCommand command);

    const Permission *asPermission() const { return std::get_if<Permission>(&value); }
    const Model *asModel() const { return std::get_if<Model>(&value); }
    const Session *asSession() const { return std::get_if<Session>(&value); }
    const Control *asControl() const { return std::get_if<Control>(&value); }

    // The "v1:" payload this action is written as on a button.
    QString callbackData() const;

    // The "v1:" forms only.
    static std::optional<CallbackAction> parse(QStringView payload);
    // The older prefix forms ("perm:allow:", "model:", ...), still accepted.
    static std::optional<CallbackAction> parseLegacy(QStringView payload);
    // A payload beginning "v1:" goes to parse only, any other to parseLegacy only.
    static std::optional<CallbackAction> decode(QStringView payload);

    // 1 to 48 user-perceived characters; every code point a letter, mark or
    // number, or "-" or "_".
    static bool isValidRequestId(QStringView id);

    bool operator==(const CallbackAction &) const = default;
};

} // namespace tessivane
