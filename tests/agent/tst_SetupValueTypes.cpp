/*
 * Pins down the text forms, equality, hashing and order of the setup value types, so that a
 * renamed string or a field left out of a comparison shows up as a failing row. The table-driven
 * tests come in pairs: a _data slot fills typed columns, and the slot with the same base name
 * fetches them once per row. The other slots compare fixed values directly. The tests share no
 * state, so they can run alone or in another order.
 */
#include "Tessivane/agent/BotStartError.h"
#include "Tessivane/agent/ClaudeSetupState.h"
#include "Tessivane/agent/OnboardingTrack.h"
#include "Tessivane/telegram/TokenVerificationResult.h"

#include <QSet>
#include <QTest>

using namespace tessivane;

// addColumn and QFETCH carry these values through Qt's meta-type system. The macro specialises a
// Qt template, so it has to stand at global scope with the qualified type name.
Q_DECLARE_METATYPE(tessivane::ClaudeSetupState)
Q_DECLARE_METATYPE(tessivane::BotStartError)

class TestSetupValueTypes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds a table by name: rawValues_data runs first and rawValues is then called once
    // per row. Renaming one without the other would cut the test off from its rows.
    void rawValues_data();
    void rawValues();
    void phasesInRunOrder();
    void stateEquality_data();
    void stateEquality();
    void botStartErrorTexts_data();
    void botStartErrorTexts();
    void botStartErrorEquality();
    void onboardingTrack();
    void hashing();
};

void TestSetupValueTypes::rawValues_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<bool>("known");

    for (const char *raw : {"detectRuntime", "install", "verifyLogin", "healthCheck"})
        QTest::addRow("phase %s", raw) << "phase" << QString::fromLatin1(raw) << true;
    // Matching is exact: another case, an empty string or a leading space gives no value. The
    // quotes in the row name keep the empty string and the space visible in the test log.
    for (const char *raw : {"DetectRuntime", "detectruntime", "", " install"})
        QTest::addRow("phase '%s'", raw) << "phase" << QString::fromLatin1(raw) << false;
    for (const char *raw : {"notInstalled", "nodeNotInstalled", "sdkNotInstalled", "installationFailed", "loginRequired",
                            "loginCheckFailed", "healthCheckFailed", "projectDirectoryInvalid", "unknown"})
        QTest::addRow("kind %s", raw) << "kind" << QString::fromLatin1(raw) << true;
    // Although "unknown" is a kind with a raw value of its own, an unrecognised string does not
    // fall back to it: "login-required" yields an empty optional.
    for (const char *raw : {"", "login-required", "LoginRequired"})
        QTest::addRow("kind '%s'", raw) << "kind" << QString::fromLatin1(raw) << false;
    for (const char *raw : {"simple", "advanced"})
        QTest::addRow("track %s", raw) << "track" << QString::fromLatin1(raw) << true;
    for (const char *raw : {"Simple", "expert"})
        QTest::addRow("track '%s'", raw) << "track" << QString::fromLatin1(raw) << false;
}

void TestSetupValueTypes::rawValues()
{
    QFETCH(QString, type);
    QFETCH(QString, raw);
    QFETCH(bool, known);
    // The enum is a template argument and cannot come from a column, so the text picks the branch.
    // Whatever is neither "phase" nor "kind" is tested as a track, so a new type needs its own
    // branch here.
    if (type == u"phase") {
        const auto value = fromRawValue<ClaudeSetupPhase>(raw);
        QCOMPARE(value.has_value(), known);
        // Rows with known set to false have no value to dereference. For the others the text must
        // survive the round trip, so "install" becomes an enum value and then "install" again.
        if (value)
            QCOMPARE(rawValue(*value), raw);
    } else if (type == u"kind") {
        const auto value = fromRawValue<ClaudeSetupErrorKind>(raw);
        QCOMPARE(value.has_value(), known);
        if (value)
            QCOMPARE(rawValue(*value), raw);
    } else {
        const auto value = fromRawValue<OnboardingTrack>(raw);
        QCOMPARE(value.has_value(), known);
        if (value)
            QCOMPARE(rawValue(*value), raw);
    }
}

void TestSetupValueTypes::phasesInRunOrder()
{
    QStringList names;
    for (ClaudeSetupPhase phase : allClaudeSetupPhases)
        names << rawValue(phase);
    // The order of the array is compared as well as its content, so moving a phase in
    // allClaudeSetupPhases fails here. The extra parentheses keep the commas inside the braces
    // from splitting the macro's arguments.
    QCOMPARE(names, (QStringList{"detectRuntime", "install", "verifyLogin", "healthCheck"}));
    QStringList tracks;
    for (OnboardingTrack track : allOnboardingTracks)
        tracks << rawValue(track);
    QCOMPARE(tracks, (QStringList{"simple", "advanced"}));
}

void TestSetupValueTypes::stateEquality_data()
{
    QTest::addColumn<ClaudeSetupState>("a");
    QTest::addColumn<ClaudeSetupState>("b");
    QTest::addColumn<bool>("equal");

    // Kind and both texts stay fixed, so two states built here can differ in their details alone.
    const auto failed = [](std::optional<QString> details) {
        return ClaudeSetupState::failed(ClaudeSetupErrorKind::loginRequired, QStringLiteral("Sign in"),
                                        QStringLiteral("Open Terminal"), std::move(details));
    };
    // An absent optional and one that holds an empty string are different states. Comparing the
    // two as plain strings would lose that difference.
    QTest::newRow("absent details vs empty") << failed(std::nullopt) << failed(QString()) << false;
    QTest::newRow("both absent") << failed(std::nullopt) << failed(std::nullopt) << true;
    QTest::newRow("same details") << failed(QStringLiteral("x")) << failed(QStringLiteral("x")) << true;
    QTest::newRow("different details") << failed(QStringLiteral("x")) << failed(QStringLiteral("y")) << false;
    // The message is "m" on both sides, which leaves the phase as the sole difference.
    QTest::newRow("running, other phase")
        << ClaudeSetupState::running(ClaudeSetupPhase::install, QStringLiteral("m"))
        << ClaudeSetupState::running(ClaudeSetupPhase::detectRuntime, QStringLiteral("m")) << false;
    QTest::newRow("running, same") << ClaudeSetupState::running(ClaudeSetupPhase::install, QStringLiteral("m"))
                                   << ClaudeSetupState::running(ClaudeSetupPhase::install, QStringLiteral("m")) << true;
    QTest::newRow("ready vs ready") << ClaudeSetupState::ready(QStringLiteral("ok"))
                                    << ClaudeSetupState::ready(QStringLiteral("ok")) << true;
    QTest::newRow("idle is the default") << ClaudeSetupState() << ClaudeSetupState::idle() << true;
    QTest::newRow("idle vs awaiting login") << ClaudeSetupState::idle() << ClaudeSetupState::awaitingLogin() << false;
    // Texts and absent details match the left side, so the comparison has to notice loginRequired
    // against loginCheckFailed.
    QTest::newRow("failed, other kind")
        << failed(std::nullopt)
        << ClaudeSetupState::failed(ClaudeSetupErrorKind::loginCheckFailed, QStringLiteral("Sign in"),
                                    QStringLiteral("Open Terminal"))
        << false;
}

void TestSetupValueTypes::stateEquality()
{
    QFETCH(ClaudeSetupState, a);
    QFETCH(ClaudeSetupState, b);
    QFETCH(bool, equal);
    // Both directions are compared, since an equality that looks at the fields of one side alone
    // could pass in one direction and fail in the other.
    QCOMPARE(a == b, equal);
    QCOMPARE(b == a, equal);
    // Equal values must have equal hashes, or QSet and QHash would store duplicates. Unequal
    // values may collide, so nothing is asked of their hashes.
    if (equal)
        QCOMPARE(qHash(a), qHash(b));
}

void TestSetupValueTypes::botStartErrorTexts_data()
{
    QTest::addColumn<BotStartError>("error");
    QTest::addColumn<QString>("text");

    QTest::newRow("invalid path") << BotStartError::projectDirectoryInvalid(QStringLiteral("/tmp/x"))
                                  << "The selected project path is invalid: /tmp/x.";
    // An empty path is not replaced by a placeholder: the colon, the space and the full stop
    // simply meet as ": .".
    QTest::newRow("invalid empty path") << BotStartError::projectDirectoryInvalid(QString())
                                        << "The selected project path is invalid: .";
    QTest::newRow("unavailable")
        << BotStartError::projectDirectoryUnavailable(QStringLiteral("/srv/p"), QStringLiteral("Permission denied"))
        << "Cannot access /srv/p: Permission denied";
    // With an empty reason the text ends in the space after the colon. Trimming the description
    // would break this row.
    QTest::newRow("unavailable, empty reason") << BotStartError::projectDirectoryUnavailable(QStringLiteral("/srv/p"), QString())
                                               << "Cannot access /srv/p: ";
    QTest::newRow("not found") << BotStartError::botNotFound() << "This bot configuration no longer exists.";
    QTest::newRow("already running") << BotStartError::alreadyRunning() << "The bot is already running.";
    QTest::newRow("runtime not ready") << BotStartError::runtimeNotReady()
                                       << "Node.js and Claude SDK must be installed. Open Settings and run readiness check.";
}

void TestSetupValueTypes::botStartErrorTexts()
{
    QFETCH(BotStartError, error);
    QFETCH(QString, text);
    QCOMPARE(error.description(), text);
}

void TestSetupValueTypes::botStartErrorEquality()
{
    const auto a = BotStartError::projectDirectoryUnavailable(QStringLiteral("/p"), QStringLiteral("gone"));
    QVERIFY(a == BotStartError::projectDirectoryUnavailable(QStringLiteral("/p"), QStringLiteral("gone")));
    QVERIFY(a != BotStartError::projectDirectoryUnavailable(QStringLiteral("/p"), QStringLiteral("busy")));
    // The path is the same and the reason is empty, so the two errors differ in their kind and
    // must still be unequal.
    QVERIFY(BotStartError::projectDirectoryInvalid(QStringLiteral("/p")) != BotStartError::projectDirectoryUnavailable(QStringLiteral("/p"), QString()));
    QVERIFY(BotStartError::botNotFound() == BotStartError::botNotFound());
}

void TestSetupValueTypes::onboardingTrack()
{
    // dump() gives JSON text, so the expected value includes the quotation marks, whereas id() on
    // the next line returns the bare word.
    QCOMPARE(QByteArray::fromStdString(toJson(OnboardingTrack::advanced).dump()), QByteArray("\"advanced\""));
    QCOMPARE(id(OnboardingTrack::advanced), QStringLiteral("advanced"));
    QCOMPARE(onboardingTrackFromJson(Json("simple")).value(), OnboardingTrack::simple);
    // An unknown word, a number and an object all come back as an empty optional, so a caller can
    // test the result without first checking the JSON type.
    QVERIFY(!onboardingTrackFromJson(Json("expert")));
    QVERIFY(!onboardingTrackFromJson(Json(1)));
    QVERIFY(!onboardingTrackFromJson(Json::object()));
}

void TestSetupValueTypes::hashing()
{
    // Three entries go in and two remain, because the repeated botNotFound() has the same hash and
    // compares equal.
    QSet<BotStartError> errors{BotStartError::botNotFound(), BotStartError::botNotFound(), BotStartError::alreadyRunning()};
    QCOMPARE(errors.size(), 2);
    QSet<TokenVerificationResult> results{{QStringLiteral("a"), QStringLiteral("A"), 1},
                                          {QStringLiteral("a"), QStringLiteral("A"), 1}};
    QCOMPARE(results.size(), 1);
    // QHash::insert overwrites the value of an equal key, so a size of 4 shows that the four
    // phases stay distinct as keys.
    QHash<ClaudeSetupPhase, int> byPhase;
    for (ClaudeSetupPhase phase : allClaudeSetupPhases)
        byPhase.insert(phase, 0);
    QCOMPARE(byPhase.size(), 4);
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc include below it
// is required because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestSetupValueTypes)
#include "tst_SetupValueTypes.moc"
