/*
 * Checks the wizard's state object: which steps its answers make visible, how going back moves
 * through them, how the project path and bot name are judged, and how the answers become a
 * BotConfig. Qt Test runs the private slots as tests and pairs a slot with the one of the same
 * name ending in _data, which fills a table whose rows the test then reads with QFETCH. The tests
 * build their own WizardState, so no answers carry over from one test or row to the next. The
 * setters are called first, then the derived results are read back and compared.
 */
#include "Tessivane/wizard/WizardState.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessivane;

namespace {

// Turns a comma-separated list such as "welcome,token" into steps, so expected lists can be
// written as text. Names are trimmed here because fromRawValue rejects surrounding spaces. A
// misspelled name yields no value, and value() then throws instead of quietly dropping the step.
QList<WizardStep> parseSteps(const QString &names)
{
    QList<WizardStep> steps;
    for (const QString &name : names.split(u',', Qt::SkipEmptyParts))
        steps << fromRawValue<WizardStep>(name.trimmed()).value();
    return steps;
}

} // namespace

// The tables carry these enums through QTest::addColumn and QFETCH, which rely on Qt's metatype
// system. The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(BotMode)
Q_DECLARE_METATYPE(OnboardingTrack)
Q_DECLARE_METATYPE(VoiceMethod)
Q_DECLARE_METATYPE(WizardStep)

class TestWizardState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rawValuesRoundTrip()
    {
        // Going through the whole list means a step added to allWizardSteps is covered without
        // touching this test.
        for (WizardStep step : allWizardSteps)
            QCOMPARE(fromRawValue<WizardStep>(rawValue(step)), step);
        QCOMPARE(rawValue(WizardStep::voiceDownload), QStringLiteral("voiceDownload"));
        // Matching is exact: a capital first letter or a trailing space gives nullopt, not a near
        // match.
        QCOMPARE(fromRawValue<WizardStep>(QStringLiteral("VoiceDownload")), std::nullopt);
        QCOMPARE(fromRawValue<WizardStep>(QStringLiteral("")), std::nullopt);
        QCOMPARE(fromRawValue<WizardStep>(QStringLiteral("welcome ")), std::nullopt);
    }

    void defaults()
    {
        WizardState state;
        QCOMPARE(state.currentStep(), WizardStep::welcome);
        QCOMPARE(state.track(), OnboardingTrack::simple);
        QCOMPARE(state.selectedModel(), ClaudeModel::sonnet46);
        QCOMPARE(state.voiceMethod(), VoiceMethod::none);
        QCOMPARE(state.modelSize(), WhisperModelSize::base);
        QCOMPARE(state.botMode(), BotMode::developer);
        QVERIFY(state.voiceReplyEnabled());
        QVERIFY(!state.whisperStatus().toolsReady);
        // The count catches surplus entries, which the lookups below would not notice. It is
        // written as size_t because QCOMPARE wants the same type on both sides.
        QCOMPARE(state.whisperStatus().models.size(), size_t(3));
        for (WhisperModelSize size : allWhisperModelSizes)
            QCOMPARE(state.whisperStatus().models.at(size), false);
        QVERIFY(!state.tokenVerification());
        QVERIFY(state.tokenVerificationError().isEmpty());
        QVERIFY(!state.isTokenVerificationInFlight());
        QVERIFY(!state.transitioning());
        QVERIFY(state.enabledMCPServers().isEmpty());
    }

    // Every combination of the four answers that decide the visible steps.
    void visibleSteps_data()
    {
        // Column names must match the QFETCH names in visibleSteps(), and each row must stream its
        // values in this column order.
        QTest::addColumn<BotMode>("mode");
        QTest::addColumn<OnboardingTrack>("track");
        QTest::addColumn<VoiceMethod>("method");
        QTest::addColumn<bool>("voiceReplies");
        QTest::addColumn<QString>("expected");

        // Builds the expected list by appending in display order, so the order of the if blocks
        // matters as much as their conditions. The longest result has 11 steps (developer,
        // advanced, local, replies). The shortest has 5: welcome, token, model, claudeSetup,
        // completion.
        for (BotMode mode : allBotModes) {
            for (OnboardingTrack track : allOnboardingTracks) {
                for (VoiceMethod method : allVoiceMethods) {
                    for (bool replies : {true, false}) {
                        QStringList steps{QStringLiteral("welcome"), QStringLiteral("token")};
                        if (mode == BotMode::developer)
                            steps << QStringLiteral("project");
                        if (track == OnboardingTrack::advanced)
                            steps << QStringLiteral("profile");
                        steps << QStringLiteral("model");
                        if (track == OnboardingTrack::advanced)
                            steps << QStringLiteral("voiceMethod");
                        // Depends on the method alone, not on the track. With the simple track and
                        // local voice, both steps appear although voiceMethod itself is hidden.
                        if (method == VoiceMethod::local)
                            steps << QStringLiteral("modelSize") << QStringLiteral("voiceDownload");
                        if (replies)
                            steps << QStringLiteral("piperDownload");
                        steps << QStringLiteral("claudeSetup") << QStringLiteral("completion");
                        // The four answers make each generated row name unique, so a failure names
                        // its combination.
                        const QString name = QStringLiteral("%1/%2/%3/%4")
                                                 .arg(rawValue(mode), rawValue(track), rawValue(method),
                                                      replies ? QStringLiteral("replies") : QStringLiteral("silent"));
                        QTest::newRow(qPrintable(name)) << mode << track << method << replies << steps.join(u',');
                    }
                }
            }
        }
        // The worked examples, written out.
        QTest::newRow("example: all defaults")
            << BotMode::developer << OnboardingTrack::simple << VoiceMethod::none << true
            << "welcome,token,project,model,piperDownload,claudeSetup,completion";
        // These rows repeat combinations from the loop with fixed text, so a mistake in the loop's
        // own rules would show up as a disagreement between the two.
        QTest::newRow("example: advanced, local voice")
            << BotMode::developer << OnboardingTrack::advanced << VoiceMethod::local << true
            << "welcome,token,project,profile,model,voiceMethod,modelSize,voiceDownload,piperDownload,claudeSetup,"
               "completion";
        QTest::newRow("example: advanced, openai, no replies")
            << BotMode::developer << OnboardingTrack::advanced << VoiceMethod::openai << false
            << "welcome,token,project,profile,model,voiceMethod,claudeSetup,completion";
        // Chat mode drops project and the simple track drops profile and voiceMethod, yet the
        // local method still brings in modelSize and voiceDownload.
        QTest::newRow("example: chat, simple, local, no replies")
            << BotMode::chat << OnboardingTrack::simple << VoiceMethod::local << false
            << "welcome,token,model,modelSize,voiceDownload,claudeSetup,completion";
    }

    void visibleSteps()
    {
        QFETCH(BotMode, mode);
        QFETCH(OnboardingTrack, track);
        QFETCH(VoiceMethod, method);
        QFETCH(bool, voiceReplies);
        QFETCH(QString, expected);

        WizardState state;
        state.setBotMode(mode);
        state.setTrack(track);
        state.setVoiceMethod(method);
        state.setVoiceReplyEnabled(voiceReplies);
        // Compared twice: as enum values, then as names, so that steps() and stepNames() have to
        // agree in both content and order.
        QCOMPARE(state.steps(), parseSteps(expected));
        QCOMPARE(state.stepNames().join(u','), expected);
        // botMode and mcp exist as enum values but belong to no visible list, whatever the
        // answers. The goBack() table uses mcp for exactly that reason.
        QVERIFY(!state.steps().contains(WizardStep::botMode));
        QVERIFY(!state.steps().contains(WizardStep::mcp));
    }

    // The list follows the answers at once, and says so.
    void stepsFollowAnswers()
    {
        WizardState state;
        // The spy has to exist before the first setter call, or that change would go uncounted.
        QSignalSpy changed(&state, &WizardState::stepsChanged);
        state.setTrack(OnboardingTrack::advanced);
        QVERIFY(state.steps().contains(WizardStep::profile));
        QVERIFY(state.steps().contains(WizardStep::voiceMethod));
        state.setVoiceMethod(VoiceMethod::local);
        QVERIFY(state.steps().contains(WizardStep::modelSize));
        state.setVoiceMethod(VoiceMethod::none);
        QVERIFY(!state.steps().contains(WizardStep::modelSize));
        QVERIFY(!state.steps().contains(WizardStep::voiceDownload));
        state.setVoiceReplyEnabled(false);
        QVERIFY(!state.steps().contains(WizardStep::piperDownload));
        // One signal for each of the four setter calls above, all of which change the list. An
        // exact count also fails if a single change is announced twice.
        QCOMPARE(changed.count(), 4);
    }

    // Only track and method vary. Mode and voice replies keep their defaults, developer and on, so
    // project and piperDownload are visible in every row.
    void goBack_data()
    {
        QTest::addColumn<OnboardingTrack>("track");
        QTest::addColumn<VoiceMethod>("method");
        QTest::addColumn<WizardStep>("from");
        QTest::addColumn<WizardStep>("expected");

        QTest::newRow("first step stays") << OnboardingTrack::simple << VoiceMethod::none << WizardStep::welcome
                                          << WizardStep::welcome;
        QTest::newRow("token to welcome") << OnboardingTrack::simple << VoiceMethod::none << WizardStep::token
                                          << WizardStep::welcome;
        QTest::newRow("model to project, defaults")
            << OnboardingTrack::simple << VoiceMethod::none << WizardStep::model << WizardStep::project;
        QTest::newRow("model to profile, advanced")
            << OnboardingTrack::advanced << VoiceMethod::none << WizardStep::model << WizardStep::profile;
        // With no voice method the list runs model, voiceMethod, piperDownload, so the step before
        // piperDownload is voiceMethod, not voiceDownload.
        QTest::newRow("piper download skips hidden voice steps")
            << OnboardingTrack::advanced << VoiceMethod::none << WizardStep::piperDownload << WizardStep::voiceMethod;
        QTest::newRow("piper download to voice download")
            << OnboardingTrack::advanced << VoiceMethod::local << WizardStep::piperDownload
            << WizardStep::voiceDownload;
        // modelSize is not in the list when the method is none, so there is no previous step to
        // find and the current one is kept.
        QTest::newRow("hidden current step stays")
            << OnboardingTrack::advanced << VoiceMethod::none << WizardStep::modelSize << WizardStep::modelSize;
        QTest::newRow("never-shown step stays")
            << OnboardingTrack::advanced << VoiceMethod::none << WizardStep::mcp << WizardStep::mcp;
    }

    void goBack()
    {
        QFETCH(OnboardingTrack, track);
        QFETCH(VoiceMethod, method);
        QFETCH(WizardStep, from);
        QFETCH(WizardStep, expected);

        WizardState state;
        state.setTrack(track);
        state.setVoiceMethod(method);
        // The hidden-step rows expect the same step back, so setCurrentStep() must accept a step
        // that is not visible at the moment.
        state.setCurrentStep(from);
        state.goBack();
        QCOMPARE(state.currentStep(), expected);
    }

    // The rows fit one rule: strip spaces and tabs from both ends, then require a leading slash
    // and at least one more character. For example, "  /\t" shrinks to "/" and is rejected, while
    // "/a" passes. Only the text is judged; the paths need not exist on the machine running the
    // test.
    void projectDirShape_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("valid");

        QTest::newRow("empty") << "" << false;
        QTest::newRow("root") << "/" << false;
        QTest::newRow("root with spaces") << "  /\t" << false;
        QTest::newRow("one component") << "/a" << true;
        QTest::newRow("spaces around") << "  /Users/me/app  " << true;
        QTest::newRow("tabs around") << "\t/Users/me/app\t" << true;
        QTest::newRow("home tilde") << "~/app" << false;
        QTest::newRow("relative") << "Users/me" << false;
        // Line breaks are not stripped. Here one hides the leading slash, so the path fails; in
        // the next row it merely trails, so the path passes.
        QTest::newRow("line break first") << "\n/Users/me" << false;
        QTest::newRow("line break last") << "/Users/me\n" << true;
        // No slash collapsing takes place: two characters starting with a slash are enough.
        QTest::newRow("double slash") << "//" << true;
        QTest::newRow("only spaces") << "   " << false;
    }

    void projectDirShape()
    {
        QFETCH(QString, path);
        QFETCH(bool, valid);
        WizardState state;
        state.setProjectDir(path);
        QCOMPARE(state.isProjectDirValid(), valid);
    }

    // The search ignores case, matches inside words and returns the term in lower case.
    void brandTerms_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("term"); // empty: none found

        QTest::newRow("claude") << "My Claude Bot" << "claude";
        QTest::newRow("gpt4") << "GPT4 bot" << "gpt4";
        QTest::newRow("gpt-4") << "my gpt-4 helper" << "gpt-4";
        QTest::newRow("google ai") << "Google AI bot" << "google ai";
        QTest::newRow("googleai has no space") << "GoogleAI" << "";
        // The order of the term list decides, not the position in the name: ChatGPT comes first in
        // the text, but claude is reported.
        QTest::newRow("list order wins") << "ChatGPT and Claude" << "claude";
        QTest::newRow("substring inside a word") << "Copilotto" << "copilot";
        QTest::newRow("anthropic before openai") << "OpenAI vs Anthropic" << "anthropic";
        QTest::newRow("gemini") << "GEMINI" << "gemini";
        QTest::newRow("clean") << "Shop helper" << "";
        QTest::newRow("empty") << "" << "";
    }

    void brandTerms()
    {
        QFETCH(QString, name);
        QFETCH(QString, term);
        WizardState state;
        state.setBotName(name);
        QCOMPARE(state.trademarkedTermInBotName().value_or(QString()), term);
        // value_or() above makes "no term" and "an empty term" look alike; this check tells them
        // apart.
        QCOMPARE(state.trademarkedTermInBotName().has_value(), !term.isEmpty());
    }

    // The test sets no name or descriptions, so the expected texts are the ones buildConfig()
    // fills in from the mode and the last folder of the project path.
    void buildConfigDefaults_data()
    {
        QTest::addColumn<BotMode>("mode");
        QTest::addColumn<QString>("projectDir");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("shortDescription");

        QTest::newRow("developer")
            << BotMode::developer << "/Users/me/work/shop" << QStringLiteral("tessiVane Agent \u2014 shop")
            << "tessiVane agent for shop. Send a message to start." << "tessiVane agent for shop";
        // The trailing slash does not produce an empty folder name; "shop" is still found.
        QTest::newRow("developer, trailing slash")
            << BotMode::developer << "/Users/me/work/shop/" << QStringLiteral("tessiVane Agent \u2014 shop")
            << "tessiVane agent for shop. Send a message to start." << "tessiVane agent for shop";
        QTest::newRow("developer, root")
            << BotMode::developer << "/" << QStringLiteral("tessiVane Agent \u2014 project")
            << "tessiVane agent for project. Send a message to start." << "tessiVane agent for project";
        // A relative path is not mined for a name: the result is "project", not "shop".
        QTest::newRow("developer, relative path")
            << BotMode::developer << "work/shop" << QStringLiteral("tessiVane Agent \u2014 project")
            << "tessiVane agent for project. Send a message to start." << "tessiVane agent for project";
        QTest::newRow("developer, empty path")
            << BotMode::developer << "" << QStringLiteral("tessiVane Agent \u2014 project")
            << "tessiVane agent for project. Send a message to start." << "tessiVane agent for project";
        // Chat mode uses fixed texts and ignores the folder, even though a project path is set.
        QTest::newRow("chat")
            << BotMode::chat << "/Users/me/work/shop" << "tessiVane Chat"
            << "Your AI assistant on Telegram. Send a message to start." << "AI assistant";
    }

    void buildConfigDefaults()
    {
        QFETCH(BotMode, mode);
        QFETCH(QString, projectDir);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, shortDescription);

        WizardState state;
        state.setBotMode(mode);
        state.setProjectDir(projectDir);
        const BotConfig config = state.buildConfig();
        QCOMPARE(config.name, name);
        QCOMPARE(config.description, description);
        QCOMPARE(config.shortDescription, shortDescription);
        QCOMPARE(config.projectDir, projectDir); // as entered, in chat mode too
        QCOMPARE(config.mode, rawValue(mode));
    }

    // The padded strings make any trimming visible. The model size and the OpenAI key are set
    // although the voice method is none, which shows that buildConfig() copies answers even when
    // the chosen method has no use for them.
    void buildConfigCopiesAnswers()
    {
        WizardState state;
        state.setBotName(QStringLiteral("   "));
        state.setBotDescription(QStringLiteral(" Does things "));
        state.setShortDescription(QStringLiteral("short "));
        state.setToken(QStringLiteral(" 123:abc "));
        state.setProjectDir(QStringLiteral(" /home/me/app "));
        state.setSelectedModel(ClaudeModel::opus46);
        state.setVoiceMethod(VoiceMethod::none);
        state.setModelSize(WhisperModelSize::medium);
        state.setOpenaiKey(QStringLiteral("sk-kept"));
        state.setVoiceReplyEnabled(false);

        // Taken just before the call, so createdAt can be bracketed between two readings instead
        // of compared with an exact time.
        const auto before = WallClock::now();
        const BotConfig config = state.buildConfig();
        QCOMPARE(config.name, QStringLiteral("   ")); // not empty, so not replaced
        QCOMPARE(config.description, QStringLiteral(" Does things "));
        QCOMPARE(config.shortDescription, QStringLiteral("short "));
        QCOMPARE(config.token, QStringLiteral(" 123:abc "));
        QCOMPARE(config.projectDir, QStringLiteral(" /home/me/app "));
        QCOMPARE(config.model, QStringLiteral("claude-opus-4-6"));
        QCOMPARE(config.mode, QStringLiteral("developer"));
        QCOMPARE(config.whisperMethod, QStringLiteral("none"));
        QCOMPARE(config.whisperModelSize, QStringLiteral("medium"));
        QCOMPARE(config.openaiKey, QStringLiteral("sk-kept"));
        QCOMPARE(config.voiceReplyEnabled, false);
        QCOMPARE(config.permissionMode, QStringLiteral("interactive"));
        QVERIFY(config.createdAt >= before && config.createdAt <= WallClock::now());

        // The project name is the last component as entered, space included.
        state.setBotName({});
        // " /home/me/app " still counts as absolute despite its leading space, otherwise the name
        // would fall back to "project". The last component keeps its trailing space, giving "app
        // ".
        QCOMPARE(state.buildConfig().name, QStringLiteral("tessiVane Agent \u2014 app "));
    }

    void buildConfigIsFreshEachTime()
    {
        WizardState state;
        const BotConfig first = state.buildConfig();
        // Gives the clock time to advance; without the pause both configs could carry the same
        // createdAt. No answer changes in between, so the differences come from buildConfig()
        // itself.
        QTest::qSleep(5);
        const BotConfig second = state.buildConfig();
        QVERIFY(first.id != second.id);
        QVERIFY(first.createdAt != second.createdAt);
    }
};

// Runs the tests with a QCoreApplication and no GUI. The .moc include that follows is needed
// because the Q_OBJECT class is defined in a .cpp file, and it must come after the class.
QTEST_GUILESS_MAIN(TestWizardState)
#include "tst_WizardState.moc"
