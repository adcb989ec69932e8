/*
 * Pins down how a server entry is decoded from JSON and encoded again, the exact spelling of the
 * enum raw values, and the content of the built-in server catalogue. The entry tests push JSON
 * text through fromJson and toJson and compare the results, with an empty optional standing for
 * refused input. The catalogue tests read the one shared catalogue, mostly through a lookup by id,
 * and check order, texts, launch data, sign-in and ranking against tables written out here. A
 * change to the catalogue therefore needs matching changes in several of these tables. The
 * placement rules are also checked on bare ids, including ids that have no catalogue row.
 */
#include "Tessivane/mcp/MCPServerDefinition.h"
#include "Tessivane/mcp/MCPTypes.h"

#include <QSet>
#include <QTest>

using namespace tessivane;

// Json values have no QTest printer. Member order carries no meaning here, so the
// values are compared as plain (sorted) json; both texts are shown on failure.
#define COMPARE_JSON(actual, expected)                                                                         \
    do {                                                                                                       \
        const nlohmann::json actualJson_ = (actual);                                                           \
        const nlohmann::json expectedJson_ = (expected);                                                       \
        QVERIFY2(actualJson_ == expectedJson_,                                                                 \
                 qPrintable(QString::fromStdString(actualJson_.dump() + "\n != " + expectedJson_.dump())));    \
    } while (false)
// Lets the optional travel through a test data column, which stores its values as QVariant. It has
// to stand at global scope, ahead of the first use in addColumn.
Q_DECLARE_METATYPE(std::optional<MCPServerEntry>)

namespace {

Json parse(const char *text)
{
    return Json::parse(text);
}

// Hands out a reference into the shared catalogue, so callers that want to change a row must copy
// it first. The id has to match exactly, including case. For an unknown id qFatal ends the whole
// test program, which is why no return follows the loop.
const MCPServerDefinition &row(const QString &id)
{
    for (const MCPServerDefinition &definition : MCPServerDefinition::catalog()) {
        if (definition.id == id)
            return definition;
    }
    qFatal("no catalogue row %s", qPrintable(id));
}

} // namespace

// Qt Test calls the function whose name ends in _data first and then runs the test of the same
// name once for each row it added. Both have to be slots, and the names must match apart from that
// ending.
class TestMCPTypes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entryDecoding_data();
    void entryDecoding();
    void entryEncodingLeavesAbsentFieldsOut();
    void entryEquality();
    void transportRawValues();
    void categoryTitles();
    void authEquality();

    void catalogueRowsInOrder();
    void catalogueTexts_data();
    void catalogueTexts();
    void catalogueLaunchAndAuth();
    void catalogueRanking();
    void placementRulesByID_data();
    void placementRulesByID();
    void catalogueRowsCompareByID();
};

// The expected column has two kinds of value: a filled optional means that decoding succeeds with
// that entry, an empty one means that the whole input is refused.
void TestMCPTypes::entryDecoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<MCPServerEntry>>("expected");

    // QByteArray is spelled out because a bare literal would be stored as a QString and not fit
    // the column type. The expected value is a filled optional holding an entry without any field,
    // which differs from a refusal.
    QTest::newRow("empty object") << QByteArray("{}") << std::optional(MCPServerEntry{});
    MCPServerEntry all;
    all.type = "stdio";
    all.command = "node";
    all.args = QStringList{"a", "b"};
    all.url = "http://x/y";
    all.cwd = "/w";
    all.env = QMap<QString, QString>{{"K", "v"}};
    QTest::newRow("all six")
        << QByteArray(R"({"type":"stdio","command":"node","args":["a","b"],"url":"http:\/\/x/y","cwd":"/w","env":{"K":"v"}})")
        << std::optional(all);
    // An empty list or map is a value of its own and must not collapse into "absent", or writing
    // the entry back would drop keys the user had.
    MCPServerEntry emptyCollections;
    emptyCollections.args = QStringList{};
    emptyCollections.env = QMap<QString, QString>{};
    QTest::newRow("empty env and args stay present")
        << QByteArray(R"({"args":[],"env":{}})") << std::optional(emptyCollections);
    // An explicit null is accepted for all six fields and leaves the field unset, so this input
    // decodes to the same entry as {}.
    QTest::newRow("null counts as absent")
        << QByteArray(R"({"type":null,"command":null,"args":null,"url":null,"cwd":null,"env":null})")
        << std::optional(MCPServerEntry{});
    MCPServerEntry commandOnly;
    commandOnly.command = "npx";
    QTest::newRow("other keys ignored")
        << QByteArray(R"({"command":"npx","headers":{"A":"b"},"disabled":true})") << std::optional(commandOnly);
    // From here on the inputs have a wrong type somewhere. One bad element spoils the whole entry:
    // in ["-y",1] the valid first argument does not survive alone, and the number 5432 in env is
    // not turned into text.
    QTest::newRow("args as a string") << QByteArray(R"({"args":"-y"})") << std::optional<MCPServerEntry>();
    QTest::newRow("number in args") << QByteArray(R"({"args":["-y",1]})") << std::optional<MCPServerEntry>();
    QTest::newRow("null in args") << QByteArray(R"({"args":[null]})") << std::optional<MCPServerEntry>();
    QTest::newRow("number in env") << QByteArray(R"({"env":{"PORT":5432}})") << std::optional<MCPServerEntry>();
    QTest::newRow("env as array") << QByteArray(R"({"env":["A"]})") << std::optional<MCPServerEntry>();
    QTest::newRow("command as number") << QByteArray(R"({"command":7})") << std::optional<MCPServerEntry>();
    QTest::newRow("url as object") << QByteArray(R"({"url":{}})") << std::optional<MCPServerEntry>();
    QTest::newRow("not an object") << QByteArray(R"(["npx"])") << std::optional<MCPServerEntry>();
}

void TestMCPTypes::entryDecoding()
{
    QFETCH(QByteArray, json);
    QFETCH(std::optional<MCPServerEntry>, expected);
    const auto decoded = MCPServerEntry::fromJson(Json::parse(json.toStdString()));
    // Comparing presence first protects the dereferences below, since a failed QCOMPARE leaves the
    // function. For rows that expect a refusal the check ends here.
    QCOMPARE(decoded.has_value(), expected.has_value());
    if (!expected)
        return;
    QVERIFY(*decoded == *expected);
    // Writing it again and reading that back gives the same entry.
    const auto again = MCPServerEntry::fromJson(decoded->toJson());
    // The presence test comes first, so a second decoding that fails is reported as a failure and
    // is not dereferenced.
    QVERIFY(again && *again == *expected);
}

void TestMCPTypes::entryEncodingLeavesAbsentFieldsOut()
{
    // Unset fields are left out entirely and not written as null.
    COMPARE_JSON(MCPServerEntry{}.toJson(), Json::object());

    MCPServerEntry commandAndArgs;
    commandAndArgs.command = "npx";
    commandAndArgs.args = QStringList{"-y", "server"};
    COMPARE_JSON(commandAndArgs.toJson(), parse(R"({"command":"npx","args":["-y","server"]})"));

    // Decoding and encoding again is lossy for keys the type does not know: headers disappears,
    // while the empty env stays. Code that has to preserve a user's entry cannot go through this
    // type.
    const auto withExtras = MCPServerEntry::fromJson(parse(R"({"url":"https:\/\/a/mcp","headers":{"X":"y"},"env":{}})"));
    QVERIFY(withExtras);
    COMPARE_JSON(withExtras->toJson(), parse(R"({"url":"https:\/\/a/mcp","env":{}})"));
}

void TestMCPTypes::entryEquality()
{
    // The two entries differ only in args, unset in one and an empty list in the other, and that
    // alone makes them unequal.
    MCPServerEntry absentArgs;
    absentArgs.command = "npx";
    MCPServerEntry emptyArgs = absentArgs;
    emptyArgs.args = QStringList{};
    QVERIFY(absentArgs != emptyArgs);
    // Arguments are positional, so the same two strings in another order make a different entry.
    MCPServerEntry otherOrder = emptyArgs;
    otherOrder.args = QStringList{"b", "a"};
    MCPServerEntry order = emptyArgs;
    order.args = QStringList{"a", "b"};
    QVERIFY(order != otherOrder);
    QVERIFY(order == order);
}

void TestMCPTypes::transportRawValues()
{
    for (MCPTransport transport : allMCPTransports) {
        QCOMPARE(fromRawValue<MCPTransport>(rawValue(transport)), std::optional(transport));
        // The assignment uses the implicit conversion to Json, and get uses the way back. Both
        // must agree with rawValue, so that each transport has one spelling everywhere.
        Json json = transport;
        COMPARE_JSON(json, Json(rawValue(transport).toStdString()));
        QCOMPARE(json.get<MCPTransport>(), transport);
    }
    QCOMPARE(rawValue(MCPTransport::sse), QStringLiteral("sse"));
    // Matching is exact: another case or an unknown name gives nullopt and never a nearest match.
    QCOMPARE(fromRawValue<MCPTransport>("SSE"), std::nullopt);
    QCOMPARE(fromRawValue<MCPTransport>("Http"), std::nullopt);
    QCOMPARE(fromRawValue<MCPTransport>("websocket"), std::nullopt);
    // Reading an unknown string or a number as a transport has to throw. A quiet fallback to some
    // default value would turn a broken entry into a working-looking one of the wrong kind.
    QVERIFY_THROWS_EXCEPTION(nlohmann::json::exception, Json("STDIO").get<MCPTransport>());
    QVERIFY_THROWS_EXCEPTION(nlohmann::json::exception, Json(1).get<MCPTransport>());
}

// The raw value of a category is the title itself, so rewording a title also changes what
// fromRawValue accepts. The order of allMCPCategories is fixed here too.
void TestMCPTypes::categoryTitles()
{
    QStringList titles;
    for (MCPCategory category : allMCPCategories) {
        titles.append(rawValue(category));
        QCOMPARE(fromRawValue<MCPCategory>(rawValue(category)), std::optional(category));
    }
    QCOMPARE(titles, (QStringList{"Build & Ship", "Browse & Research", "Design Work", "Messages & Community",
                                  "Planning & Operations", "Data & Systems"}));
    // The enumerator names do not follow the titles: developer is the one spelled "Build & Ship".
    // Lookup is case-sensitive, as the two failing spellings show.
    QCOMPARE(fromRawValue<MCPCategory>("Build & Ship"), std::optional(MCPCategory::developer));
    QCOMPARE(fromRawValue<MCPCategory>("build & ship"), std::nullopt);
    QCOMPARE(fromRawValue<MCPCategory>("BUILD & SHIP"), std::nullopt);
}

// Equality covers which alternative is held as well as its content. Changing just the hint makes
// two API key values unequal, and two alternatives without any data still differ from each other.
void TestMCPTypes::authEquality()
{
    const MCPApiKeyAuth key{"K", "xxxxxxxx", "hint", "https://a"};
    QVERIFY(MCPAuthType(key) == MCPAuthType(key));
    MCPApiKeyAuth otherHint = key;
    otherHint.hint = "other";
    QVERIFY(MCPAuthType(key) != MCPAuthType(otherHint));
    QVERIFY(MCPAuthType(MCPNoAuth{}) == MCPAuthType(MCPNoAuth{}));
    QVERIFY(MCPAuthType(MCPNoAuth{}) != MCPAuthType(MCPOAuth{}));
}

// Order is part of the contract, so a new row must be entered here at its exact position, and the
// count below must be raised with it.
void TestMCPTypes::catalogueRowsInOrder()
{
    QStringList ids;
    for (const MCPServerDefinition &definition : MCPServerDefinition::catalog())
        ids.append(definition.id);
    const QStringList expected{"chrome-devtools", "puppeteer", "brave-search", "exa-search", "figma-desktop",
                               "figma-remote", "github", "context7", "sentry", "git", "linear",
                               "mobile-emulator", "slack", "whatsapp", "discord", "stripe", "paypal", "hubspot",
                               "notion", "todoist", "obsidian", "sequential-thinking", "memory", "postgres",
                               "sqlite", "cloudflare"};
    QCOMPARE(ids, expected);
    // A repeated id would vanish in the set and leave fewer than 26. Lookup by id returns the
    // first match, so a second row with the same id could never be reached.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 26);
    // Built once: the same storage on every call.
    QCOMPARE(&MCPServerDefinition::catalog(), &MCPServerDefinition::catalog());

    // These values are the same for every row. A row that needs its own note, a default
    // environment or another number of use cases breaks this loop on purpose.
    for (const MCPServerDefinition &definition : MCPServerDefinition::catalog()) {
        QCOMPARE(definition.mcpNote, QStringLiteral("Powered by MCP"));
        QCOMPARE(definition.configScope, MCPConfigScope::global);
        QVERIFY(definition.defaultEnv.isEmpty());
        QVERIFY(!definition.isCloudRedundant);
        QCOMPARE(definition.useCases.size(), 3);
    }
}

// Ten of the 26 rows are checked word for word, chosen so that each of the six categories occurs
// at least once.
void TestMCPTypes::catalogueTexts_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tagline");
    QTest::addColumn<MCPCategory>("category");
    QTest::addColumn<QString>("icon");
    // The column type is uint, hence the u suffix on the colours below: a plain int literal such
    // as 0x4285F4 would not match it.
    QTest::addColumn<uint>("color");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("firstUseCase");
    QTest::addColumn<QStringList>("ability");  // name, tagline, description

    // The last column holds a second set of texts, which may or may not repeat the first. This row
    // has its own wording for all three, puppeteer repeats name, tagline and description
    // unchanged, and brave-search replaces only the name.
    QTest::newRow("chrome-devtools")
        << "chrome-devtools" << "Chrome DevTools" << "Automate your browser" << MCPCategory::browser
        << "globe.badge.chevron.backward" << 0x4285F4u
        << "Control Chrome tabs, inspect elements, capture screenshots, and debug web apps in real time."
        << "Debug web apps by inspecting DOM and network"
        << QStringList{"Web App Debugging", "Inspect, test, and capture in Chrome",
                       "Inspect pages, capture screenshots, and debug the exact browser experience."};
    // The text contains a dash outside ASCII, so it is decoded explicitly as UTF-8.
    QTest::newRow("puppeteer")
        << "puppeteer" << "Puppeteer" << "Headless browser scripting" << MCPCategory::browser << "theatermasks.fill"
        << 0x00D8A2u
        << QString::fromUtf8("Automate Chrome with Puppeteer \u2014 navigate pages, fill forms, scrape content, and "
                             "take screenshots.")
        << "Scrape dynamic websites that require JavaScript"
        << QStringList{"Puppeteer", "Headless browser scripting",
                       QString::fromUtf8("Automate Chrome with Puppeteer \u2014 navigate pages, fill forms, scrape "
                                         "content, and take screenshots.")};
    QTest::newRow("brave-search")
        << "brave-search" << "Brave Search" << "Privacy-first web search" << MCPCategory::browser
        << "magnifyingglass" << 0xFB542Bu
        << "Search the web using Brave's privacy-focused API. No tracking, no profiling."
        << "Search the web with privacy-first results"
        << QStringList{"Private Web Search", "Privacy-first web search",
                       "Search the web using Brave's privacy-focused API. No tracking, no profiling."};
    QTest::newRow("figma-remote")
        << "figma-remote" << "Figma (Cloud)" << "Cloud design access" << MCPCategory::design << "paintbrush.fill"
        << 0xA259FFu << "Access all your Figma files through the cloud. Authentication is handled automatically."
        << "Access Figma files from any machine via cloud"
        << QStringList{"Figma Access", "Cloud design access",
                       "Access all your Figma files through the cloud. Authentication is handled automatically."};
    QTest::newRow("github") << "github" << "GitHub" << "Manage repos & PRs" << MCPCategory::developer
                            << "arrow.triangle.branch" << 0x24292Fu
                            << "Create issues, review pull requests, search code, and automate workflows across "
                               "your repositories."
                            << "Create issues and review pull requests"
                            << QStringList{"GitHub", "Manage repos & PRs",
                                           "Create issues, review pull requests, search code, and automate "
                                           "workflows across your repositories."};
    QTest::newRow("discord") << "discord" << "Discord" << "Connect your server" << MCPCategory::communication
                             << "bubble.left.and.text.bubble.right.fill" << 0x5865F2u
                             << "Manage Discord channels, send messages, and interact with your community."
                             << "Send messages and manage Discord channels"
                             << QStringList{"Discord", "Connect your server",
                                            "Manage Discord channels, send messages, and interact with your "
                                            "community."};
    QTest::newRow("paypal") << "paypal" << "PayPal" << "Operate PayPal workflows" << MCPCategory::productivity
                            << "dollarsign.circle.fill" << 0x003087u
                            << "Review payment status, reconcile orders, and support customer payment journeys in "
                               "PayPal."
                            << "Track order payment and settlement status"
                            << QStringList{"Payments in PayPal", "Run daily payment tasks",
                                           "Handle PayPal payment operations from one guided interface."};
    // Black is the number 0, so a colour of zero is a real value and cannot serve as a mark for
    // "no colour set".
    QTest::newRow("notion") << "notion" << "Notion" << "Your second brain" << MCPCategory::productivity
                            << "doc.text.fill" << 0x000000u
                            << "Read, create, and update Notion pages and databases. Organize knowledge "
                               "effortlessly."
                            << "Read and update Notion pages and databases"
                            << QStringList{"Notion", "Your second brain",
                                           "Read, create, and update Notion pages and databases. Organize "
                                           "knowledge effortlessly."};
    QTest::newRow("memory") << "memory" << "Memory" << "Remember everything" << MCPCategory::aiAndData
                            << "brain.fill" << 0xEC4899u
                            << "Give your bot persistent long-term memory with a knowledge graph that spans "
                               "sessions."
                            << "Persist knowledge across conversation sessions"
                            << QStringList{"Long-Term Memory", "Remember key details across sessions",
                                           "Keep important decisions and preferences available across future "
                                           "sessions."};
    QTest::newRow("cloudflare") << "cloudflare" << "Cloudflare" << "Deploy to the edge" << MCPCategory::aiAndData
                                << "cloud.fill" << 0xF48120u
                                << "Manage Cloudflare Workers, KV stores, R2 buckets, and D1 databases from your "
                                   "bot."
                                << "Deploy and manage Cloudflare Workers"
                                << QStringList{"Cloudflare", "Deploy to the edge",
                                               "Manage Cloudflare Workers, KV stores, R2 buckets, and D1 databases "
                                               "from your bot."};
}

void TestMCPTypes::catalogueTexts()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, tagline);
    QFETCH(MCPCategory, category);
    QFETCH(QString, icon);
    QFETCH(uint, color);
    QFETCH(QString, description);
    QFETCH(QString, firstUseCase);
    QFETCH(QStringList, ability);
    // The fields are compared one at a time because == on definitions looks at the id alone and
    // would accept any text.
    const MCPServerDefinition &definition = row(id);
    QCOMPARE(definition.name, name);
    QCOMPARE(definition.tagline, tagline);
    QCOMPARE(definition.category, category);
    QCOMPARE(definition.icon, icon);
    QCOMPARE(definition.brandColor, color);
    QCOMPARE(definition.description, description);
    QCOMPARE(definition.useCases.first(), firstUseCase);
    // Relies on each data row giving exactly these three strings in this order; a shorter list
    // would be read past its end.
    QCOMPARE(definition.abilityName, ability[0]);
    QCOMPARE(definition.abilityTagline, ability[1]);
    QCOMPARE(definition.abilityDescription, ability[2]);
}

// The loop checks rules that hold for whole groups of rows, and the lines after it check single
// rows where the exact value matters.
void TestMCPTypes::catalogueLaunchAndAuth()
{
    int apiKeyRows = 0;
    for (const MCPServerDefinition &definition : MCPServerDefinition::catalog()) {
        // The id prefix separates the two kinds of server. Rows starting with "figma-" are reached
        // over HTTP and have a url but no command or args; all others are started through npx and
        // have no url.
        if (definition.id.startsWith(u"figma-")) {
            QCOMPARE(definition.transport, MCPTransport::http);
            QCOMPARE(definition.command, std::nullopt);
            QCOMPARE(definition.args, std::nullopt);
            QVERIFY(definition.url && definition.url->endsWith(u"/mcp"));
        } else {
            QCOMPARE(definition.transport, MCPTransport::stdio);
            QCOMPARE(definition.command, std::optional<QString>("npx"));
            // The order of the conditions matters: presence, then size, then the first element.
            // The -y lets npx install the package without asking, which a process started in the
            // background could not answer.
            QVERIFY(definition.args && definition.args->size() == 2 && definition.args->first() == u"-y");
            QCOMPARE(definition.url, std::nullopt);
        }
        // get_if gives a null pointer for rows with another kind of sign-in, so they are skipped
        // and not counted.
        if (const auto *key = std::get_if<MCPApiKeyAuth>(&definition.authType)) {
            ++apiKeyRows;
            // Only the ending is fixed, so a placeholder may begin with the typical prefix of a
            // token. The discord row has no prefix and is the eight characters alone.
            QVERIFY2(key->placeholder.endsWith(u"xxxxxxxx"), qPrintable(definition.id));
            QVERIFY2(key->getTokenURL.startsWith(u"https://"), qPrintable(definition.id));
        }
    }
    // The count keeps the checks in the loop from passing on nothing: a key row that lost its API
    // key sign-in would otherwise just be skipped.
    QCOMPARE(apiKeyRows, 12);
    QCOMPARE(row("github").args->last(), QStringLiteral("@modelcontextprotocol/server-github"));
    QCOMPARE(row("chrome-devtools").args->last(), QStringLiteral("chrome-devtools-mcp@latest"));
    QCOMPARE(row("sequential-thinking").args->last(),
             QStringLiteral("@modelcontextprotocol/server-sequential-thinking"));
    // The desktop variant talks to a server on the same machine over plain http and needs no
    // sign-in, while the remote one must use https and OAuth.
    QCOMPARE(row("figma-desktop").url, std::optional<QString>("http://127.0.0.1:3845/mcp"));
    QVERIFY(row("figma-remote").url->startsWith(u"https://"));
    QVERIFY(std::holds_alternative<MCPOAuth>(row("figma-remote").authType));
    QVERIFY(std::holds_alternative<MCPNoAuth>(row("figma-desktop").authType));
    QVERIFY(std::holds_alternative<MCPNoAuth>(row("paypal").authType));
    // std::get throws if the row holds another alternative, so a changed sign-in type shows up as
    // an exception in this test.
    const auto &github = std::get<MCPApiKeyAuth>(row("github").authType);
    QCOMPARE(github.envName, QStringLiteral("GITHUB_PERSONAL_ACCESS_TOKEN"));
    QVERIFY(github.hint.startsWith(u"Create a token at "));
    // A hint that names an address names it without its scheme.
    for (const char *id : {"brave-search", "github", "notion"}) {
        const auto &key = std::get<MCPApiKeyAuth>(row(id).authType);
        QVERIFY2(key.hint.endsWith(key.getTokenURL.mid(QStringLiteral("https://").size())), id);
    }
    QCOMPARE(std::get<MCPApiKeyAuth>(row("exa-search").authType).hint, QStringLiteral("Get your API key from exa.ai"));
    QCOMPARE(std::get<MCPApiKeyAuth>(row("discord").authType).placeholder, QStringLiteral("xxxxxxxx"));
    QCOMPARE(std::get<MCPApiKeyAuth>(row("sentry").authType).hint,
             QStringLiteral("Create an auth token in Sentry settings"));
}

void TestMCPTypes::catalogueRanking()
{
    // id, audience, rank, quality, has README
    struct Expected {
        const char *id;
        MCPAudienceTier audience;
        int rank;
        MCPQualityTier quality;
        bool readme;
    };
    using A = MCPAudienceTier;
    using Q = MCPQualityTier;
    // Repeats the placement of all 26 rows by hand. The order follows the catalogue for easy
    // comparison, but rows are found by id, so it does not affect the result.
    const Expected table[] = {
        {"chrome-devtools", A::builder, 10, Q::gold, false},   {"puppeteer", A::builder, 26, Q::silver, false},
        {"brave-search", A::everyone, 11, Q::gold, false},     {"exa-search", A::builder, 12, Q::silver, true},
        {"figma-desktop", A::builder, 13, Q::silver, false},   {"figma-remote", A::everyone, 7, Q::gold, false},
        {"github", A::builder, 8, Q::gold, false},             {"context7", A::builder, 9, Q::gold, true},
        {"sentry", A::builder, 18, Q::gold, true},             {"git", A::builder, 15, Q::gold, true},
        {"linear", A::builder, 16, Q::silver, true},           {"mobile-emulator", A::advanced, 19, Q::silver, false},
        {"slack", A::everyone, 3, Q::gold, false},             {"whatsapp", A::everyone, 1, Q::silver, true},
        {"discord", A::builder, 17, Q::silver, true},          {"stripe", A::everyone, 4, Q::gold, false},
        {"paypal", A::everyone, 5, Q::gold, false},            {"hubspot", A::everyone, 6, Q::gold, false},
        {"notion", A::everyone, 2, Q::gold, true},             {"todoist", A::everyone, 14, Q::silver, true},
        {"obsidian", A::builder, 20, Q::silver, false},        {"sequential-thinking", A::builder, 21, Q::gold, true},
        {"memory", A::builder, 22, Q::gold, true},             {"postgres", A::advanced, 23, Q::gold, false},
        {"sqlite", A::advanced, 24, Q::gold, false},           {"cloudflare", A::advanced, 25, Q::gold, true},
    };
    QSet<int> ranks;
    for (const Expected &expected : table) {
        const MCPServerDefinition &definition = row(QString::fromLatin1(expected.id));
        QVERIFY2(definition.audienceTier == expected.audience, expected.id);
        QVERIFY2(definition.priorityRank == expected.rank, expected.id);
        QVERIFY2(definition.qualityTier == expected.quality, expected.id);
        // The table only records whether there is a README address; where there is one, its start
        // is checked below, not the full path.
        QVERIFY2(definition.readmeURL.has_value() == expected.readme, expected.id);
        if (definition.readmeURL)
            QVERIFY2(definition.readmeURL->startsWith(u"https://raw.githubusercontent.com/"), expected.id);
        ranks.insert(definition.priorityRank);
    }
    // The three checks together prove that the ranks are exactly 1 to 26. With 26 different whole
    // numbers, a smallest of 1 and a largest of 26, there is no room for a gap or a tie. A new row
    // needs a free rank and all of these numbers adjusted.
    QCOMPARE(ranks.size(), 26);
    QCOMPARE(*std::min_element(ranks.begin(), ranks.end()), 1);
    QCOMPARE(*std::max_element(ranks.begin(), ranks.end()), 26);
}

// The rules take any id, so servers outside the catalogue get a placement too. An unknown id falls
// back to builder, rank 999 and silver, which puts it after every catalogue row when sorted by
// rising rank.
void TestMCPTypes::placementRulesByID_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<MCPAudienceTier>("audience");
    QTest::addColumn<int>("rank");
    QTest::addColumn<MCPQualityTier>("quality");
    QTest::addColumn<bool>("redundant");
    QTest::newRow("unknown id") << "my-server" << MCPAudienceTier::builder << 999 << MCPQualityTier::silver << false;
    // "GitHub" gets the fallback although "github" has rank 8: ids are compared with their case.
    QTest::newRow("case differs") << "GitHub" << MCPAudienceTier::builder << 999 << MCPQualityTier::silver << false;
    // The rule gives silver here, while the catalogue row of the same id is gold. The row's own
    // value wins, so the rule functions cannot replace a look at the row.
    QTest::newRow("paypal by rule alone") << "paypal" << MCPAudienceTier::everyone << 5 << MCPQualityTier::silver
                                          << false;
    // Redundancy is decided apart from the other rules: fetch and filesystem are marked redundant
    // but otherwise get the plain fallback values. Neither has a catalogue row, which fits the
    // check that no row is redundant.
    QTest::newRow("fetch") << "fetch" << MCPAudienceTier::builder << 999 << MCPQualityTier::silver << true;
    QTest::newRow("filesystem") << "filesystem" << MCPAudienceTier::builder << 999 << MCPQualityTier::silver << true;
    QTest::newRow("sqlite") << "sqlite" << MCPAudienceTier::advanced << 24 << MCPQualityTier::gold << false;
}

void TestMCPTypes::placementRulesByID()
{
    QFETCH(QString, id);
    QFETCH(MCPAudienceTier, audience);
    QFETCH(int, rank);
    QFETCH(MCPQualityTier, quality);
    QFETCH(bool, redundant);
    // The four functions are called on the type with nothing but the id, so no definition has to
    // exist for it.
    QCOMPARE(MCPServerDefinition::audienceTierFor(id), audience);
    QCOMPARE(MCPServerDefinition::priorityRankFor(id), rank);
    QCOMPARE(MCPServerDefinition::qualityTierFor(id), quality);
    QCOMPARE(MCPServerDefinition::isCloudRedundantFor(id), redundant);
}

// Two definitions are equal when their ids are, whatever else differs. A comparison with == can
// therefore tell which server is meant but not whether its data changed.
void TestMCPTypes::catalogueRowsCompareByID()
{
    // Both are copies, so the edits below do not reach the shared catalogue that other tests read.
    MCPServerDefinition a = row("github");
    MCPServerDefinition b = a;
    b.name = "Something else";
    b.brandColor = 0;
    QVERIFY(a == b);
    b.id = "git";
    QVERIFY(a != b);
}

// The .moc file is included after the class because the Q_OBJECT class lives in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestMCPTypes)
#include "tst_MCPTypes.moc"
