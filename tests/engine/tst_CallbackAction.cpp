/*
 * Checks that button payloads and the actions they stand for convert both ways, and that the
 * inline keyboards carry the right payloads. Payload strings go through parse for the "v1:" form,
 * parseLegacy for the older form and decode, which picks between them; a refused payload shows as
 * an empty optional. Actions are then written out and parsed again, and the keyboards are
 * flattened to text and payload pairs and compared with literal layouts. The tests share no state,
 * so they can run in any order or alone.
 */
#include "Tessivane/engine/CallbackAction.h"
#include "Tessivane/engine/InlineKeyboards.h"

#include <QTest>

using namespace tessivane;

// Lets the optional travel through the QVariant-like storage of Qt Test's data tables. The macro
// specializes a Qt template, so it has to stand at global scope, before the first
// addColumn<Action>.
Q_DECLARE_METATYPE(std::optional<tessivane::CallbackAction>)

namespace {

using Action = std::optional<CallbackAction>;

// Builds the expected value for an id. The result is an optional, so it compares directly with
// Action(), the empty value used for refused payloads.
Action allow(const QString &id) { return CallbackAction::permission(PermissionDecision::allow, id); }
Action deny(const QString &id) { return CallbackAction::permission(PermissionDecision::deny, id); }

// Rows of (text, callback data), for comparing keyboards at a glance.
using Layout = QList<QList<std::pair<QString, QString>>>;

// Reduces a keyboard to nested lists that QCOMPARE can check in one go, keeping row and button
// order. A button with a URL ends the whole test program through qFatal, not just the running
// test.
Layout layoutOf(const TGInlineKeyboardMarkup &markup)
{
    Layout out;
    for (const auto &row : markup.inlineKeyboard) {
        QList<std::pair<QString, QString>> buttons;
        for (const auto &b : row) {
            // No keyboard of ours links anywhere.
            if (b.url)
                qFatal("button %s carries a URL", qPrintable(b.text));
            buttons.append({b.text, b.callbackData.value_or(QStringLiteral("<none>"))});
        }
        out.append(buttons);
    }
    return out;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them as tests. A slot named
// like a test plus "_data" isn't a test itself: it fills the table first, and the test then runs
// once per row.
class TestCallbackAction : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parseCurrentForm_data();
    void parseCurrentForm();
    void parseLegacyForm_data();
    void parseLegacyForm();
    void decodeNeverTriesTheOtherForm_data();
    void decodeNeverTriesTheOtherForm();
    void writtenFormsReadBack();
    void permissionRequestKeyboardLayout();
    void permissionModeKeyboardNamesTheOtherMode();
    void modelPickerMarksOnlyTheExactModel_data();
    void modelPickerMarksOnlyTheExactModel();
    void sessionControlsLayout();
    void keyboardButtonsEncodeAsTextAndCallbackDataOnly();
};

// Rows for the "v1:" form. Expected Action() means that parse must refuse the payload.
void TestCallbackAction::parseCurrentForm_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<Action>("expected");

    // The longest id accepted, so one more character in the "id of 49" row tips it over. With the
    // 7 characters of "v1:p:a:" this ASCII id makes a payload of 55 bytes.
    const QString id48(48, QLatin1Char('x'));
    QTest::newRow("allow") << "v1:p:a:Ab12" << allow(QStringLiteral("Ab12"));
    QTest::newRow("deny") << "v1:p:d:Ab12" << deny(QStringLiteral("Ab12"));
    QTest::newRow("id with - and _") << "v1:p:a:a-b_c" << allow(QStringLiteral("a-b_c"));
    QTest::newRow("id of 48") << (QStringLiteral("v1:p:a:") + id48) << allow(id48);
    QTest::newRow("id of 49") << (QStringLiteral("v1:p:a:") + id48 + u'x') << Action();
    QTest::newRow("empty id") << "v1:p:a:" << Action();
    // Letters and digits aren't limited to ASCII, and a combining mark may follow its letter.
    // Narrowing the check to a-z, A-Z and 0-9 would break this row and the next two.
    QTest::newRow("accented letters") << QStringLiteral("v1:p:a:caf\u00e9\u00c5") << allow(QStringLiteral("caf\u00e9\u00c5"));
    QTest::newRow("combining mark") << QStringLiteral("v1:p:d:e\u0301") << deny(QStringLiteral("e\u0301"));
    QTest::newRow("non-latin digits") << QStringLiteral("v1:p:a:\u0663\u0664") << allow(QStringLiteral("\u0663\u0664"));
    // 48 user-perceived characters, 96 code points: still within the limit.
    const QString marked = QStringLiteral("e\u0301").repeated(48);
    // Length is counted in clusters: each "e" plus U+0301 is two code points but counts once.
    // Comparing QString::size(), here 96, with 48 would wrongly refuse this id.
    QTest::newRow("48 clusters with marks") << (QStringLiteral("v1:p:a:") + marked) << allow(marked);
    QTest::newRow("id with space") << "v1:p:a:ab cd" << Action();
    QTest::newRow("id with full stop") << "v1:p:a:ab.cd" << Action();
    QTest::newRow("id with emoji") << QStringLiteral("v1:p:a:ab\U0001F600") << Action();
    QTest::newRow("lone surrogate") << (QStringLiteral("v1:p:a:ab") + QChar(0xD800)) << Action();
    // An id can't contain a colon, since that is the separator: this splits into v1, p, a, abc and
    // def, one piece too many.
    QTest::newRow("fifth piece") << "v1:p:a:abc:def" << Action();
    QTest::newRow("decision x") << "v1:p:x:abc" << Action();
    QTest::newRow("decision upper") << "v1:p:A:abc" << Action();
    QTest::newRow("permission three pieces") << "v1:p:a" << Action();

    QTest::newRow("model haiku") << "v1:m:claude-haiku-4-5" << Action(CallbackAction::model(ClaudeModel::haiku));
    QTest::newRow("model sonnet") << "v1:m:claude-sonnet-4-5" << Action(CallbackAction::model(ClaudeModel::sonnet));
    QTest::newRow("model opus") << "v1:m:claude-opus-4-5" << Action(CallbackAction::model(ClaudeModel::opus));
    QTest::newRow("model sonnet46") << "v1:m:claude-sonnet-4-6" << Action(CallbackAction::model(ClaudeModel::sonnet46));
    QTest::newRow("model opus46") << "v1:m:claude-opus-4-6" << Action(CallbackAction::model(ClaudeModel::opus46));
    QTest::newRow("model empty") << "v1:m:" << Action();
    // Looks like a model id but isn't a known one; parse accepts exact, case-sensitive matches
    // only.
    QTest::newRow("model unknown") << "v1:m:claude-opus-5" << Action();
    QTest::newRow("model upper case") << "v1:m:Claude-opus-4-6" << Action();

    QTest::newRow("session new") << "v1:s:new" << Action(CallbackAction::session(SessionChoice::newSession));
    QTest::newRow("session resume") << "v1:s:resume" << Action(CallbackAction::session(SessionChoice::resume));
    // The trailing colon adds an empty fourth piece, and that alone is enough for refusal.
    QTest::newRow("session trailing colon") << "v1:s:new:" << Action();
    QTest::newRow("session other") << "v1:s:old" << Action();

    QTest::newRow("control stop") << "v1:c:stop" << Action(CallbackAction::control(ControlCommand::stop));
    QTest::newRow("control permissions") << "v1:c:permissions" << Action(CallbackAction::control(ControlCommand::permissions));
    QTest::newRow("control toggle") << "v1:c:perm_toggle" << Action(CallbackAction::control(ControlCommand::permToggle));
    QTest::newRow("control case") << "v1:c:Stop" << Action();

    // Empty pieces have to count. A split that skipped them would turn this into v1, c, stop and
    // accept it.
    QTest::newRow("empty second piece") << "v1::c:stop" << Action();
    QTest::newRow("unknown kind") << "v1:x:stop" << Action();
    QTest::newRow("older form behind v1") << "v1:perm:allow:abc" << Action();
    QTest::newRow("two pieces") << "v1:c" << Action();
    QTest::newRow("version 2") << "v2:c:stop" << Action();
    QTest::newRow("empty") << "" << Action();
}

void TestCallbackAction::parseCurrentForm()
{
    // QFETCH looks columns up by variable name and type, so both must match the addColumn calls.
    // In the comparison two empty optionals are equal, and an empty one never equals a filled one.
    QFETCH(QString, payload);
    QFETCH(Action, expected);
    QCOMPARE(CallbackAction::parse(payload), expected);
}

// Rows for the older form, which has no version and spells its words out: "perm:allow:" where the
// current form has "v1:p:a:". The 48 character limit and the ban on colons in ids hold here too.
void TestCallbackAction::parseLegacyForm_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<Action>("expected");

    QTest::newRow("perm allow") << "perm:allow:Tok3n" << allow(QStringLiteral("Tok3n"));
    QTest::newRow("perm deny") << "perm:deny:Tok3n" << deny(QStringLiteral("Tok3n"));
    QTest::newRow("perm empty id") << "perm:allow:" << Action();
    QTest::newRow("perm id with colon") << "perm:allow:a:b" << Action();
    QTest::newRow("perm id of 49") << (QStringLiteral("perm:deny:") + QString(49, u'k')) << Action();
    QTest::newRow("perm other word") << "perm:maybe:abc" << Action();
    QTest::newRow("model") << "model:claude-opus-4-6" << Action(CallbackAction::model(ClaudeModel::opus46));
    QTest::newRow("model unknown") << "model:gpt" << Action();
    QTest::newRow("session new") << "session:new" << Action(CallbackAction::session(SessionChoice::newSession));
    QTest::newRow("session resume") << "session:resume" << Action(CallbackAction::session(SessionChoice::resume));
    QTest::newRow("session empty") << "session:" << Action();
    QTest::newRow("ctrl stop") << "ctrl:stop" << Action(CallbackAction::control(ControlCommand::stop));
    QTest::newRow("ctrl permissions") << "ctrl:permissions" << Action(CallbackAction::control(ControlCommand::permissions));
    QTest::newRow("ctrl toggle") << "ctrl:perm_toggle" << Action(CallbackAction::control(ControlCommand::permToggle));
    QTest::newRow("ctrl case") << "ctrl:Stop" << Action();
    QTest::newRow("no prefix") << "hello" << Action();
    QTest::newRow("prefix without colon") << "ctrl" << Action();
}

void TestCallbackAction::parseLegacyForm()
{
    QFETCH(QString, payload);
    QFETCH(Action, expected);
    QCOMPARE(CallbackAction::parseLegacy(payload), expected);
}

// Rows for decode, which chooses a parser by the "v1:" prefix and then keeps to it.
void TestCallbackAction::decodeNeverTriesTheOtherForm_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<Action>("expected");
    QTest::newRow("v1 goes to parse") << "v1:c:stop" << Action(CallbackAction::control(ControlCommand::stop));
    QTest::newRow("older goes to parseLegacy") << "ctrl:stop" << Action(CallbackAction::control(ControlCommand::stop));
    // The deciding row: without its prefix the rest, "ctrl:stop", is a valid older payload. A
    // decode that fell back to parseLegacy on the remainder would return stop here.
    QTest::newRow("v1 with older rest") << "v1:ctrl:stop" << Action();
    QTest::newRow("legacy allow equals v1 allow") << "perm:allow:abc" << allow(QStringLiteral("abc"));
}

// Besides decode itself, each row is given to the parser that decode should not use, which must
// refuse it. No payload in the table is thus readable in both forms.
void TestCallbackAction::decodeNeverTriesTheOtherForm()
{
    QFETCH(QString, payload);
    QFETCH(Action, expected);
    QCOMPARE(CallbackAction::decode(payload), expected);
    // The parsers on their own agree with the rule.
    if (payload.startsWith(QStringLiteral("v1:")))
        QCOMPARE(CallbackAction::parseLegacy(payload), Action());
    else
        QCOMPARE(CallbackAction::parse(payload), Action());
}

void TestCallbackAction::writtenFormsReadBack()
{
    // The ids must be acceptable ones, because the optionals are dereferenced without a check.
    QList<CallbackAction> all{*allow(QStringLiteral("abcDEF123")), *deny(QStringLiteral("abcDEF123")),
                              CallbackAction::session(SessionChoice::newSession),
                              CallbackAction::session(SessionChoice::resume),
                              CallbackAction::control(ControlCommand::stop),
                              CallbackAction::control(ControlCommand::permissions),
                              CallbackAction::control(ControlCommand::permToggle)};
    // Taking the models from allClaudeModels means that a model added there is covered without
    // touching this test.
    for (ClaudeModel model : allClaudeModels)
        all.append(CallbackAction::model(model));
    for (const auto &action : all) {
        const QString data = action.callbackData();
        // The size check that follows counts UTF-8 bytes, not characters.
        // "v1:m:claude-sonnet-4-5", for example, takes 22 of the 64.
        QVERIFY2(data.startsWith(QStringLiteral("v1:")), qPrintable(data));
        // Bot API limit for callback data.
        QVERIFY2(data.toUtf8().size() <= 64, qPrintable(data));
        // The action is wrapped in an optional because QCOMPARE needs the same type on both sides.
        QCOMPARE(CallbackAction::parse(data), Action(action));
    }
}

void TestCallbackAction::permissionRequestKeyboardLayout()
{
    // One row with two buttons; the id passed in ends up in both payloads, which differ only in
    // the decision letter.
    const Layout expected{{{QStringLiteral("Allow"), QStringLiteral("v1:p:a:Tok123")},
                           {QStringLiteral("Deny"), QStringLiteral("v1:p:d:Tok123")}}};
    QCOMPARE(layoutOf(permissionRequestKeyboard(QStringLiteral("Tok123"))), expected);
}

void TestCallbackAction::permissionModeKeyboardNamesTheOtherMode()
{
    // The label names the mode a press leads to, not the current one, while the payload is the
    // same in both cases. The parentheses around Layout keep the preprocessor from splitting the
    // braces at their commas.
    QCOMPARE(layoutOf(permissionModeKeyboard(ToolPermissionStrategy::interactive)),
             (Layout{{{QStringLiteral("Switch to Auto-Allow"), QStringLiteral("v1:c:perm_toggle")}}}));
    QCOMPARE(layoutOf(permissionModeKeyboard(ToolPermissionStrategy::autoAllow)),
             (Layout{{{QStringLiteral("Switch to Interactive"), QStringLiteral("v1:c:perm_toggle")}}}));
}

// Each row gives the current model id and the labels expected in the two keyboard rows, with
// brackets around the current model.
void TestCallbackAction::modelPickerMarksOnlyTheExactModel_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("row1");
    QTest::addColumn<QStringList>("row2");
    QTest::newRow("sonnet 4.5 marks row 2") << "claude-sonnet-4-5" << QStringList{"Haiku", "Sonnet", "Opus"}
                                            << QStringList{"[Sonnet 4.5]", "Opus 4.5"};
    QTest::newRow("sonnet 4.6 marks middle of row 1") << "claude-sonnet-4-6" << QStringList{"Haiku", "[Sonnet]", "Opus"}
                                                      << QStringList{"Sonnet 4.5", "Opus 4.5"};
    QTest::newRow("haiku") << "claude-haiku-4-5" << QStringList{"[Haiku]", "Sonnet", "Opus"}
                           << QStringList{"Sonnet 4.5", "Opus 4.5"};
    QTest::newRow("opus 4.5") << "claude-opus-4-5" << QStringList{"Haiku", "Sonnet", "Opus"}
                              << QStringList{"Sonnet 4.5", "[Opus 4.5]"};
    // "claude-sonnet" is the start of two real model ids, so matching by prefix would mark a
    // button here; only an exact match may.
    QTest::newRow("unknown marks none") << "claude-sonnet" << QStringList{"Haiku", "Sonnet", "Opus"}
                                        << QStringList{"Sonnet 4.5", "Opus 4.5"};
}

void TestCallbackAction::modelPickerMarksOnlyTheExactModel()
{
    QFETCH(QString, current);
    QFETCH(QStringList, row1);
    QFETCH(QStringList, row2);
    const Layout layout = layoutOf(modelPickerKeyboard(current));
    // QCOMPARE leaves the test function on failure, so layout[0] and layout[1] below are reached
    // only when both rows exist.
    QCOMPARE(layout.size(), 2);
    QStringList texts1, texts2, data;
    for (const auto &[text, payload] : layout[0]) {
        texts1 << text;
        data << payload;
    }
    for (const auto &[text, payload] : layout[1]) {
        texts2 << text;
        data << payload;
    }
    QCOMPARE(texts1, row1);
    QCOMPARE(texts2, row2);
    // The same five payloads are expected whatever the current model: marking changes a label,
    // never what the button sends. In the first row "Sonnet" and "Opus" stand for the 4.6 models.
    QCOMPARE(data, (QStringList{"v1:m:claude-haiku-4-5", "v1:m:claude-sonnet-4-6", "v1:m:claude-opus-4-6",
                                "v1:m:claude-sonnet-4-5", "v1:m:claude-opus-4-5"}));
}

void TestCallbackAction::sessionControlsLayout()
{
    // Expects three rows: session, models, controls. With Opus 4.6 current, its button gets the
    // brackets and its payload stays plain.
    const Layout expected{
        {{"New Session", "v1:s:new"}, {"Resume", "v1:s:resume"}},
        {{"Haiku", "v1:m:claude-haiku-4-5"}, {"Sonnet", "v1:m:claude-sonnet-4-6"}, {"[Opus]", "v1:m:claude-opus-4-6"}},
        {{"Permissions", "v1:c:permissions"}, {"Stop", "v1:c:stop"}},
    };
    QCOMPARE(layoutOf(sessionControlsKeyboard(QStringLiteral("claude-opus-4-6"))), expected);
    // An older model is not on the session keyboard, so nothing is marked.
    const Layout older = layoutOf(sessionControlsKeyboard(QStringLiteral("claude-opus-4-5")));
    // Second row, third button. It sends the 4.6 id, so a current model of 4.5 must leave it
    // without brackets.
    QCOMPARE(older[1][2].first, QStringLiteral("Opus"));
}

void TestCallbackAction::keyboardButtonsEncodeAsTextAndCallbackDataOnly()
{
    // Looks at the JSON itself, since layoutOf can't show extra fields. An unset optional written
    // out as null, for instance, would add a key and fail the comparison.
    const Json encoded = permissionRequestKeyboard(QStringLiteral("abc")).toJson();
    const Json expected = Json::parse(R"({"inline_keyboard":[[{"text":"Allow","callback_data":"v1:p:a:abc"},)"
                                      R"({"text":"Deny","callback_data":"v1:p:d:abc"}]]})");
    // The expected text is parsed and dumped again so that both sides get the same formatting.
    // Comparing them as QString makes a failure print both texts.
    QCOMPARE(QString::fromStdString(encoded.dump()), QString::fromStdString(expected.dump()));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because a Q_OBJECT class defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_GUILESS_MAIN(TestCallbackAction)
#include "tst_CallbackAction.moc"
