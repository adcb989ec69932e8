/*
 * Converts button actions to short colon-separated text and back. callbackData writes the "v1:"
 * form, while decode looks at the prefix and hands the payload to parse or parseLegacy. Both
 * readers share the word and id helpers below, so the two forms accept the same values after their
 * prefixes. Text that does not match comes back as nullopt, not as a default action. A new word
 * has to be added on the writing and the reading side together, or its button would decode to
 * nothing.
 */
#include "Tessivane/engine/CallbackAction.h"

#include "Tessivane/base/Graphemes.h"

#include <QChar>

namespace tessivane {

namespace {

// Counted in user-perceived characters, not in QChar units or bytes: a letter followed by a
// combining accent counts once.
constexpr qsizetype maxRequestIdLength = 48;

// Reads the raw value that callbackData writes through rawValue; the two must stay inverse for a
// model button to survive the round trip.
std::optional<ClaudeModel> modelFromId(QStringView id)
{
    return fromRawValue<ClaudeModel>(id.toString());
}

// The match is exact and case-sensitive, so "New" or an empty word gives nullopt.
std::optional<SessionChoice> sessionFromWord(QStringView word)
{
    if (word == u"new")
        return SessionChoice::newSession;
    if (word == u"resume")
        return SessionChoice::resume;
    return std::nullopt;
}

// These words must stay equal to the ones the Control branch of callbackData writes; permToggle,
// for instance, travels as "perm_toggle".
std::optional<ControlCommand> controlFromWord(QStringView word)
{
    if (word == u"stop")
        return ControlCommand::stop;
    if (word == u"permissions")
        return ControlCommand::permissions;
    if (word == u"perm_toggle")
        return ControlCommand::permToggle;
    return std::nullopt;
}

// Both parsers build their permission actions through here, so an id read from a payload is
// checked before it is stored.
std::optional<CallbackAction> permissionIfValid(PermissionDecision decision, QStringView id)
{
    if (!CallbackAction::isValidRequestId(id))
        return std::nullopt;
    return CallbackAction::permission(decision, id.toString());
}

// A colon ends in the default branch. That keeps the payload separator out of ids, which parse
// relies on when it counts pieces.
bool isIdCodePoint(char32_t codePoint)
{
    if (codePoint == U'-' || codePoint == U'_')
        return true;
    switch (QChar::category(codePoint)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    // Marks are accepted beside letters because a combining accent is a code point of its own and
    // would otherwise fail the id.
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

CallbackAction CallbackAction::permission(PermissionDecision decision, QString requestId)
{
    return CallbackAction{Permission{decision, std::move(requestId)}};
}

CallbackAction CallbackAction::model(ClaudeModel model)
{
    return CallbackAction{Model{model}};
}

CallbackAction CallbackAction::session(SessionChoice choice)
{
    return CallbackAction{Session{choice}};
}

CallbackAction CallbackAction::control(ControlCommand command)
{
    return CallbackAction{Control{command}};
}

// Checks the code points first and the length last, so the grapheme count runs on text already
// known to hold no lone surrogate.
bool CallbackAction::isValidRequestId(QStringView id)
{
    if (id.isEmpty())
        return false;
    for (qsizetype i = 0; i < id.size(); ++i) {
        const QChar unit = id[i];
        char32_t codePoint = unit.unicode();
        // A surrogate pair is judged as one code point, and the extra increment steps over its low
        // half. Without it the next turn would meet that half alone and reject the id.
        if (unit.isHighSurrogate() && i + 1 < id.size() && id[i + 1].isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(unit, id[i + 1]);
            ++i;
        } else if (unit.isSurrogate()) {
            return false; // a lone half of a pair is no character at all
        }
        if (!isIdCodePoint(codePoint))
            return false;
    }
    return Graphemes::count(id.toString()) <= maxRequestIdLength;
}

QString CallbackAction::callbackData() const
{
    // std::visit needs an overload for every alternative of Value, so a new alternative without a
    // writer here fails to compile.
    struct Writer {
        QString operator()(const Permission &p) const
        {
            return (p.decision == PermissionDecision::allow ? QStringLiteral("v1:p:a:") : QStringLiteral("v1:p:d:"))
                + p.requestId;
        }
        QString operator()(const Model &m) const { return QStringLiteral("v1:m:") + rawValue(m.model); }
        QString operator()(const Session &s) const
        {
            return s.choice == SessionChoice::newSession ? QStringLiteral("v1:s:new") : QStringLiteral("v1:s:resume");
        }
        QString operator()(const Control &c) const
        {
            switch (c.command) {
            case ControlCommand::stop:
                return QStringLiteral("v1:c:stop");
            case ControlCommand::permissions:
                return QStringLiteral("v1:c:permissions");
            case ControlCommand::permToggle:
                return QStringLiteral("v1:c:perm_toggle");
            }
            return {};
        }
    };
    return std::visit(Writer{}, value);
}

std::optional<CallbackAction> CallbackAction::parse(QStringView payload)
{
    // Empty parts are kept so that positions stay fixed: "v1:p:a:" yields four pieces, the last
    // one empty, and isValidRequestId then rejects it.
    const QList<QStringView> pieces = payload.split(u':', Qt::KeepEmptyParts);
    if (pieces.size() < 3 || pieces[0] != u"v1")
        return std::nullopt;
    const QStringView kind = pieces[1];
    if (kind == u"p") {
        // A permission has one piece more than the other kinds: "v1:p:a:abc" splits into v1, p, a
        // and abc. A further colon makes five pieces and the payload is refused.
        if (pieces.size() != 4)
            return std::nullopt;
        if (pieces[2] == u"a")
            return permissionIfValid(PermissionDecision::allow, pieces[3]);
        if (pieces[2] == u"d")
            return permissionIfValid(PermissionDecision::deny, pieces[3]);
        return std::nullopt;
    }
    if (pieces.size() != 3)
        return std::nullopt;
    if (kind == u"m") {
        if (auto m = modelFromId(pieces[2]))
            return CallbackAction::model(*m);
    } else if (kind == u"s") {
        if (auto s = sessionFromWord(pieces[2]))
            return CallbackAction::session(*s);
    } else if (kind == u"c") {
        if (auto c = controlFromWord(pieces[2]))
            return CallbackAction::control(*c);
    }
    return std::nullopt;
}

// Here the text after the prefix is taken whole instead of being split: "session:new" leaves
// "new", and "perm:allow:a:b" leaves "a:b", which fails the id check on its colon.
std::optional<CallbackAction> CallbackAction::parseLegacy(QStringView payload)
{
    // The result is a view into the payload, not a copy. A payload that is just the prefix gives
    // an empty view, not nullopt, so its branch is still taken and the helper there decides.
    auto restAfter = [&](QStringView prefix) -> std::optional<QStringView> {
        if (!payload.startsWith(prefix))
            return std::nullopt;
        return payload.mid(prefix.size());
    };
    if (auto rest = restAfter(u"perm:allow:"))
        return permissionIfValid(PermissionDecision::allow, *rest);
    if (auto rest = restAfter(u"perm:deny:"))
        return permissionIfValid(PermissionDecision::deny, *rest);
    if (auto rest = restAfter(u"model:")) {
        if (auto m = modelFromId(*rest))
            return CallbackAction::model(*m);
        return std::nullopt;
    }
    if (auto rest = restAfter(u"session:")) {
        if (auto s = sessionFromWord(*rest))
            return CallbackAction::session(*s);
        return std::nullopt;
    }
    if (auto rest = restAfter(u"ctrl:")) {
        if (auto c = controlFromWord(*rest))
            return CallbackAction::control(*c);
    }
    return std::nullopt;
}

std::optional<CallbackAction> CallbackAction::decode(QStringView payload)
{
    if (payload.startsWith(u"v1:"))
        return parse(payload);
    return parseLegacy(payload);
}

} // namespace tessivane
