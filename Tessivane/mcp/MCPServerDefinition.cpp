/*
 * Turns a set of constant tables into the catalogue of known MCP servers, each row complete with
 * launch details, sign-in data, display texts and ranking. The first call of catalog() runs
 * build() over kRows in order, and build() joins each row by its id with the side tables for
 * ability texts, API keys and readme links. The id is the only link between the tables, and a
 * misspelt one raises no error: the lookup misses and the row takes a default. The static tier and
 * rank functions need only an id, so they also answer for servers that have no row.
 */
#include "Tessivane/mcp/MCPServerDefinition.h"

#include <array>

namespace tessivane {

namespace {

// What a row states itself; everything else comes from the lookups below.
struct RowSource {
    // The join key. It has to be spelt identically in every table that mentions the server, so a
    // rename must be carried through all of them. Lookups read it as Latin-1, which is why ids
    // should stay plain ASCII.
    const char *id;
    const char *name;
    const char *tagline;
    MCPCategory category;
    const char *icon;
    // Packed as one number: 0x4285F4 is red 0x42, green 0x85 and blue 0xF4.
    std::uint32_t brandColor;
    const char *description;
    // Exactly three texts are expected. A fourth would not compile, but leaving one out compiles
    // and gives a null pointer, which build() turns into an empty use case.
    std::array<const char *, 3> useCases;
    // Each row sets either this or url. build() tests this one first, so a row with both would
    // become a stdio server and its url would be dropped.
    const char *npxPackage;  // nullptr for a server reached over HTTP
    const char *url;         // nullptr for a child-process server
};

// A loopback address: it reaches a server only on the machine the app itself runs on, so Figma
// Desktop has to be running there.
constexpr auto kFigmaDesktopURL = "http://127.0.0.1:3845/mcp";
constexpr auto kFigmaRemoteURL = "https://mcp.figma.com/mcp";

// clang-format off
const RowSource kRows[] = {
    {"chrome-devtools", "Chrome DevTools", "Automate your browser", MCPCategory::browser,
     "globe.badge.chevron.backward", 0x4285F4,
     "Control Chrome tabs, inspect elements, capture screenshots, and debug web apps in real time.",
     {"Debug web apps by inspecting DOM and network", "Capture screenshots and audit page performance",
      "Automate browser testing workflows"},
     "chrome-devtools-mcp@latest", nullptr},
    {"puppeteer", "Puppeteer", "Headless browser scripting", MCPCategory::browser, "theatermasks.fill", 0x00D8A2,
     "Automate Chrome with Puppeteer \u2014 navigate pages, fill forms, scrape content, and take screenshots.",
     {"Scrape dynamic websites that require JavaScript", "Generate PDFs and screenshots of web pages",
      "Automate form submissions and UI testing"},
     "@modelcontextprotocol/server-puppeteer", nullptr},
    {"brave-search", "Brave Search", "Privacy-first web search", MCPCategory::browser, "magnifyingglass", 0xFB542B,
     "Search the web using Brave's privacy-focused API. No tracking, no profiling.",
     {"Search the web with privacy-first results", "Research topics without tracking or profiling",
      "Find up-to-date information beyond training data"},
     "@brave/brave-search-mcp-server", nullptr},
    {"exa-search", "Exa", "AI-powered web search", MCPCategory::browser, "sparkle.magnifyingglass", 0x5046E5,
     "Find content by meaning, not just keywords. Neural search that understands what you're looking for.",
     {"Find similar content using semantic search", "Discover relevant research papers and articles",
      "Surface niche results traditional search misses"},
     "exa-mcp-server", nullptr},
    {"figma-desktop", "Figma Desktop", "Design from your desktop", MCPCategory::design, "paintbrush.pointed.fill",
     0xF24E1E,
     "Pull designs directly from Figma Desktop running on your computer. No API key needed.",
     {"Extract design tokens and component specs", "Generate code from Figma frames and layers",
      "Inspect spacing, colors, and typography"},
     nullptr, kFigmaDesktopURL},
    {"figma-remote", "Figma (Cloud)", "Cloud design access", MCPCategory::design, "paintbrush.fill", 0xA259FF,
     "Access all your Figma files through the cloud. Authentication is handled automatically.",
     {"Access Figma files from any machine via cloud", "Collaborate on designs with OAuth authentication",
      "Pull remote design assets into your workflow"},
     nullptr, kFigmaRemoteURL},
    {"github", "GitHub", "Manage repos & PRs", MCPCategory::developer, "arrow.triangle.branch", 0x24292F,
     "Create issues, review pull requests, search code, and automate workflows across your repositories.",
     {"Create issues and review pull requests", "Search code across repositories",
      "Automate release and CI/CD workflows"},
     "@modelcontextprotocol/server-github", nullptr},
    {"context7", "Context7", "Always-current docs", MCPCategory::developer, "books.vertical.fill", 0x6366F1,
     "Query live documentation and code examples for any library \u2014 always up to date.",
     {"Look up current API docs for any library", "Find working code examples and snippets",
      "Stay current with rapidly changing frameworks"},
     "@upstash/context7-mcp", nullptr},
    {"sentry", "Sentry", "Track & triage errors", MCPCategory::developer, "exclamationmark.triangle.fill", 0x362D59,
     "Surface error reports, view stack traces, and resolve issues directly from Sentry.",
     {"View stack traces and error reports", "Triage and resolve production issues",
      "Monitor error trends across releases"},
     "@sentry/mcp-server", nullptr},
    {"git", "Git", "Browse local repos", MCPCategory::developer, "arrow.triangle.pull", 0xF05032,
     "Explore git history, diffs, branches, and commits for any repository on your machine.",
     {"Browse commit history and diffs", "Compare branches and review changes",
      "Understand code evolution over time"},
     "@modelcontextprotocol/server-git", nullptr},
    {"linear", "Linear", "Plan & track work", MCPCategory::developer, "target", 0x5E6AD2,
     "Create issues, manage sprints, and stay on top of your Linear project boards.",
     {"Create and assign issues from context", "Track sprint progress and velocity",
      "Manage project boards and workflows"},
     "linear-mcp", nullptr},
    {"mobile-emulator", "Mobile Emulator", "Test on any device", MCPCategory::developer, "iphone.and.arrow.forward",
     0x007AFF,
     "Control iOS Simulator and Android Emulator \u2014 launch apps, tap, swipe, and capture screens.",
     {"Test mobile apps on iOS Simulator and Android Emulator", "Capture screenshots across device sizes",
      "Automate tap, swipe, and gesture interactions"},
     "@mobilenext/mobile-mcp@latest", nullptr},
    {"slack", "Slack", "Message your team", MCPCategory::communication, "number", 0x4A154B,
     "Send messages, read channels, and keep up with your Slack workspace hands-free.",
     {"Send and read messages in Slack channels", "Search conversation history for context",
      "Post automated updates and notifications"},
     "@modelcontextprotocol/server-slack", nullptr},
    {"whatsapp", "WhatsApp", "Chat via WhatsApp", MCPCategory::communication, "message.fill", 0x25D366,
     "Send and receive WhatsApp messages through your bot, powered by the WhatsApp Business API.",
     {"Send and receive WhatsApp messages", "Automate customer support responses",
      "Manage group conversations programmatically"},
     "whatsapp-mcp", nullptr},
    {"discord", "Discord", "Connect your server", MCPCategory::communication,
     "bubble.left.and.text.bubble.right.fill", 0x5865F2,
     "Manage Discord channels, send messages, and interact with your community.",
     {"Send messages and manage Discord channels", "Monitor community activity and discussions",
      "Automate moderation and announcements"},
     "@missionsquad/mcp-discord", nullptr},
    {"stripe", "Stripe", "Manage payments", MCPCategory::productivity, "creditcard.fill", 0x635BFF,
     "Create payment links, inspect charges, and help customers with billing workflows in Stripe.",
     {"Create payment links and checkout sessions", "Check charges, refunds, and payouts quickly",
      "Look up customers and subscription state"},
     "@stripe/mcp", nullptr},
    {"paypal", "PayPal", "Operate PayPal workflows", MCPCategory::productivity, "dollarsign.circle.fill", 0x003087,
     "Review payment status, reconcile orders, and support customer payment journeys in PayPal.",
     {"Track order payment and settlement status", "Investigate payment failures quickly",
      "Assist support teams with transaction context"},
     "@paypal/mcp", nullptr},
    {"hubspot", "HubSpot", "Run CRM workflows", MCPCategory::productivity, "person.3.fill", 0xFF7A59,
     "Manage contacts, companies, deals, and pipeline activity directly in HubSpot.",
     {"Look up contacts, companies, and owners", "Update deal stages and pipeline notes",
      "Keep CRM records aligned with conversations"},
     "@hubspot/mcp-server", nullptr},
    {"notion", "Notion", "Your second brain", MCPCategory::productivity, "doc.text.fill", 0x000000,
     "Read, create, and update Notion pages and databases. Organize knowledge effortlessly.",
     {"Read and update Notion pages and databases", "Create structured documentation from context",
      "Sync project knowledge across your workspace"},
     "@notionhq/notion-mcp-server", nullptr},
    {"todoist", "Todoist", "Conquer your tasks", MCPCategory::productivity, "checklist", 0xE44332,
     "Create, complete, and organize tasks in Todoist. Never let a to-do slip through the cracks.",
     {"Create and complete tasks conversationally", "Organize projects with labels and priorities",
      "Track progress across multiple projects"},
     "todoist-mcp-server", nullptr},
    {"obsidian", "Obsidian", "Notes, supercharged", MCPCategory::productivity, "diamond.fill", 0x7C3AED,
     "Read and write notes in your Obsidian vault. Perfect for personal knowledge management.",
     {"Read and write notes in your Obsidian vault", "Search across your knowledge base",
      "Create linked notes and build knowledge graphs"},
     "obsidian-mcp", nullptr},
    {"sequential-thinking", "Sequential Thinking", "Think step by step", MCPCategory::aiAndData, "list.number",
     0x8B5CF6,
     "Break down complex problems into clear, sequential reasoning steps before acting.",
     {"Break complex problems into reasoning steps", "Plan multi-step workflows before executing",
      "Improve accuracy on logic-heavy tasks"},
     "@modelcontextprotocol/server-sequential-thinking", nullptr},
    {"memory", "Memory", "Remember everything", MCPCategory::aiAndData, "brain.fill", 0xEC4899,
     "Give your bot persistent long-term memory with a knowledge graph that spans sessions.",
     {"Persist knowledge across conversation sessions", "Build a personal knowledge graph over time",
      "Recall user preferences and past decisions"},
     "@modelcontextprotocol/server-memory", nullptr},
    {"postgres", "PostgreSQL", "Query your database", MCPCategory::aiAndData, "cylinder.fill", 0x336791,
     "Connect to PostgreSQL to inspect schemas, query tables, and run SQL \u2014 all conversationally.",
     {"Query and inspect PostgreSQL databases", "Explore schemas and table relationships",
      "Run ad-hoc SQL from natural language"},
     "@modelcontextprotocol/server-postgres", nullptr},
    {"sqlite", "SQLite", "Local database access", MCPCategory::aiAndData, "tablecells.fill", 0x003B57,
     "Query local SQLite files, inspect tables, and run SQL without spinning up a server.",
     {"Query local SQLite databases without a server", "Inspect table schemas and relationships",
      "Run exploratory SQL on embedded databases"},
     "@modelcontextprotocol/server-sqlite", nullptr},
    {"cloudflare", "Cloudflare", "Deploy to the edge", MCPCategory::aiAndData, "cloud.fill", 0xF48120,
     "Manage Cloudflare Workers, KV stores, R2 buckets, and D1 databases from your bot.",
     {"Deploy and manage Cloudflare Workers", "Interact with KV, R2, and D1 storage",
      "Configure edge networking and DNS"},
     "@cloudflare/mcp-server-cloudflare", nullptr},
};

// Ability texts that differ from the product texts; nullptr keeps the row's own.
struct AbilityOverride {
    // Must equal the id of a row in kRows, otherwise the override has no effect on the catalogue.
    const char *id;
    // The three texts fall back one by one, so a row can replace the name alone. brave-search
    // becomes "Private Web Search" but keeps its product tagline "Privacy-first web search" and
    // its product description.
    const char *name;
    const char *tagline;
    const char *description;
};
// A server missing here, such as github, uses its product texts for all three fields. Both Figma
// rows share the name "Figma Access", so an ability name does not identify a server.
const AbilityOverride kAbilityOverrides[] = {
    {"chrome-devtools", "Web App Debugging", "Inspect, test, and capture in Chrome",
     "Inspect pages, capture screenshots, and debug the exact browser experience."},
    {"brave-search", "Private Web Search", nullptr, nullptr},
    {"exa-search", "Smart Web Search", nullptr, nullptr},
    {"figma-desktop", "Figma Access", nullptr, nullptr},
    {"figma-remote", "Figma Access", nullptr, nullptr},
    {"context7", "Always-Current Docs", "Look up docs that are current right now",
     "Pull up-to-date documentation and examples so answers stay current."},
    {"sentry", "Error Triage", nullptr, nullptr},
    {"git", "Local Git History", nullptr, nullptr},
    {"linear", "Issue Tracking in Linear", nullptr, nullptr},
    {"mobile-emulator", "Mobile App Testing", "Run tests across device sizes",
     "Automate taps, swipes, and screen checks on simulated mobile devices."},
    {"sequential-thinking", "Step-by-Step Reasoning", "Think clearly before acting",
     "Break complex work into clear steps before execution."},
    {"memory", "Long-Term Memory", "Remember key details across sessions",
     "Keep important decisions and preferences available across future sessions."},
};

// The payment and CRM rows carry their ability texts and tiers themselves.
struct RowOwnPlacement {
    // A match on this id also decides the tiers: build() then sets everyone and gold without
    // asking the lookup functions.
    const char *id;
    // Unlike in AbilityOverride, all three texts are required here. build() converts them without
    // a null check, and a nullptr would show up as an empty text instead of falling back to the
    // product text.
    const char *abilityName;
    const char *abilityTagline;
    const char *abilityDescription;
};
// This table is searched before kAbilityOverrides, and a hit skips that table completely. An id
// entered in both would therefore lose its override.
const RowOwnPlacement kRowOwnPlacements[] = {
    {"stripe", "Payments in Stripe", "Handle billing in one place",
     "Create and track payments without jumping between dashboards."},
    {"paypal", "Payments in PayPal", "Run daily payment tasks",
     "Handle PayPal payment operations from one guided interface."},
    {"hubspot", "CRM in HubSpot", "Keep sales context current",
     "Update contacts and deals fast so teams always have the latest context."},
};

// Describes the one key a server needs. build() copies the four texts after the id into an
// MCPApiKeyAuth, in the order declared here, so reordering these fields means checking that
// initialiser too.
struct ApiKeyRow {
    const char *id;
    const char *envName;
    // Only shows the shape of a key, for example the "ghp_" prefix of a GitHub token; it is not a
    // working value.
    const char *placeholder;
    const char *hint;
    const char *getTokenURL;
};
// Being listed here is what makes a server ask for an API key. Removing a row silently changes
// that server to MCPNoAuth, and adding one for figma-remote would replace its OAuth sign-in,
// because this table is consulted first.
const ApiKeyRow kApiKeys[] = {
    {"brave-search", "BRAVE_API_KEY", "BSAxxxxxxxx", "Get your API key from brave.com/search/api/",
     "https://brave.com/search/api/"},
    {"exa-search", "EXA_API_KEY", "exa_xxxxxxxx", "Get your API key from exa.ai",
     "https://dashboard.exa.ai/api-keys"},
    {"github", "GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_xxxxxxxx", "Create a token at github.com/settings/tokens",
     "https://github.com/settings/tokens"},
    {"sentry", "SENTRY_AUTH_TOKEN", "sntrys_xxxxxxxx", "Create an auth token in Sentry settings",
     "https://sentry.io/settings/account/api/auth-tokens/"},
    {"linear", "LINEAR_API_KEY", "lin_api_xxxxxxxx", "Create an API key in Linear settings",
     "https://linear.app/settings/api"},
    {"slack", "SLACK_BOT_TOKEN", "xoxb-xxxxxxxx", "Create a Slack app and get a bot token",
     "https://api.slack.com/apps"},
    {"discord", "DISCORD_TOKEN", "xxxxxxxx", "Create a Discord bot and copy its token",
     "https://discord.com/developers/applications"},
    {"stripe", "STRIPE_API_KEY", "sk_test_xxxxxxxx", "Create a secret API key in Stripe dashboard",
     "https://dashboard.stripe.com/apikeys"},
    {"hubspot", "HUBSPOT_ACCESS_TOKEN", "pat-na1-xxxxxxxx", "Create a private app token in HubSpot",
     "https://developers.hubspot.com/docs/api/private-apps"},
    {"notion", "NOTION_TOKEN", "ntn_xxxxxxxx", "Create an internal integration at www.notion.so/my-integrations",
     "https://www.notion.so/my-integrations"},
    {"todoist", "TODOIST_API_TOKEN", "xxxxxxxx", "Find your API token in Todoist settings",
     "https://app.todoist.com/app/settings/integrations/developer"},
    {"cloudflare", "CLOUDFLARE_API_TOKEN", "xxxxxxxx", "Create an API token in Cloudflare dashboard",
     "https://dash.cloudflare.com/profile/api-tokens"},
};

// Readme links are optional, so they sit in their own table and the many-column rows above need no
// placeholder for them.
struct ReadmeRow {
    const char *id;
    const char *url;
};
// Servers without an entry, such as github or slack, end up with an unset readmeURL rather than an
// empty string.
const ReadmeRow kReadmes[] = {
    {"exa-search", "https://raw.githubusercontent.com/exa-labs/exa-mcp-server/main/README.md"},
    {"context7", "https://raw.githubusercontent.com/upstash/context7/master/README.md"},
    {"sentry", "https://raw.githubusercontent.com/getsentry/sentry-mcp/main/README.md"},
    {"git", "https://raw.githubusercontent.com/modelcontextprotocol/servers/main/src/git/README.md"},
    {"linear", "https://raw.githubusercontent.com/jerhadf/linear-mcp-server/main/README.md"},
    {"whatsapp", "https://raw.githubusercontent.com/lharries/whatsapp-mcp/main/README.md"},
    {"discord", "https://raw.githubusercontent.com/missionsquad/mcp-discord/main/README.md"},
    {"notion", "https://raw.githubusercontent.com/makenotion/notion-mcp-server/main/README.md"},
    {"todoist", "https://raw.githubusercontent.com/abhiz123/todoist-mcp-server/main/README.md"},
    {"sequential-thinking",
     "https://raw.githubusercontent.com/modelcontextprotocol/servers/main/src/sequentialthinking/README.md"},
    {"memory", "https://raw.githubusercontent.com/modelcontextprotocol/servers/main/src/memory/README.md"},
    {"cloudflare", "https://raw.githubusercontent.com/cloudflare/mcp-server-cloudflare/main/README.md"},
};

// Order has no meaning in this list, only membership. stripe, paypal and hubspot appear here
// although build() sets their tier directly, so a direct call of audienceTierFor() gives the same
// answer as their catalogue rows.
const char *const kEveryoneIds[] = {"whatsapp", "slack",        "notion",      "todoist",     "stripe",
                                    "paypal",   "hubspot",      "figma-remote", "brave-search"};
// Must not overlap with kEveryoneIds: that list is tested first, so an id in both would come out
// as everyone.
const char *const kAdvancedIds[] = {"mobile-emulator", "postgres", "sqlite", "cloudflare"};
// Here the position is the data: the first id gets rank 1, the next rank 2. Inserting an id shifts
// the rank of all those after it; a new entry before github, now 8, would make github 9. All 26
// catalogue ids are listed, so none of them gets the fallback rank.
const char *const kRankedIds[] = {
    "whatsapp", "notion",   "slack",           "stripe",   "paypal",  "hubspot",    "figma-remote",
    "github",   "context7", "chrome-devtools", "brave-search", "exa-search", "figma-desktop", "todoist",
    "git",      "linear",   "discord",         "sentry",   "mobile-emulator", "obsidian", "sequential-thinking",
    "memory",   "postgres", "sqlite",          "cloudflare", "puppeteer"};
// Membership alone counts. paypal is not in this list, yet its catalogue row is gold, because
// build() sets that tier through kRowOwnPlacements.
const char *const kGoldIds[] = {"chrome-devtools", "figma-remote", "github", "context7", "sentry", "git",
                                "slack", "notion", "sequential-thinking", "memory", "postgres", "sqlite",
                                "cloudflare", "stripe", "hubspot", "brave-search"};
// clang-format on

template<std::size_t N>
bool listed(const QString &id, const char *const (&ids)[N])
{
    // N is deduced from the array, so a list can grow without a count to maintain. A linear scan
    // is enough for tables this short, and a repeated id does no harm.
    for (const char *candidate : ids) {
        // Compares whole strings, case included: "GitHub" does not match "github". The view wraps
        // the literal without building a QString for each candidate.
        if (id == QLatin1StringView(candidate))
            return true;
    }
    // An unknown or empty id is an ordinary miss, not an error; the caller picks the default.
    return false;
}

// Works for any row type that has an id member. The result points into a table with static
// storage, so it stays valid after the call.
template<typename T, std::size_t N>
const T *findById(const QString &id, const T (&rows)[N])
{
    // The first match wins, so a second row with the same id would never be reached.
    for (const T &row : rows) {
        if (id == QLatin1StringView(row.id))
            return &row;
    }
    // Callers must test for nullptr, since most side tables cover just some of the servers.
    return nullptr;
}

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Builds one complete catalogue row. Fields taken straight from the source come first, since the
// later lookups use row.id and the ability texts may fall back to row.name, row.tagline and
// row.description. defaultEnv is not filled and stays empty.
MCPServerDefinition build(const RowSource &source)
{
    MCPServerDefinition row;
    row.id = text(source.id);
    row.name = text(source.name);
    row.tagline = text(source.tagline);
    row.description = text(source.description);
    // The same note for every row, which is why RowSource has no column for it.
    row.mcpNote = QStringLiteral("Powered by MCP");
    row.icon = text(source.icon);
    row.brandColor = source.brandColor;
    row.category = source.category;
    // All built-in rows use the global scope; a server needing another one would need a new column
    // in RowSource.
    row.configScope = MCPConfigScope::global;
    for (const char *useCase : source.useCases)
        row.useCases.append(text(useCase));

    // The package decides the transport. Only the fields of the chosen one are set, so command and
    // args stay unset for an HTTP server and url stays unset for a stdio server.
    if (source.npxPackage) {
        row.transport = MCPTransport::stdio;
        row.command = QStringLiteral("npx");
        // "-y" lets npx install a missing package without asking. A stdio server talks MCP over
        // its standard input, so nobody could answer a prompt there. The git row becomes: npx -y
        // @modelcontextprotocol/server-git.
        row.args = QStringList{QStringLiteral("-y"), text(source.npxPackage)};
    } else {
        row.transport = MCPTransport::http;
        // Reached when npxPackage is null, so the source row has to supply url. If both were null,
        // url would be set but hold an empty string.
        row.url = text(source.url);
    }

    // The order gives an API key precedence over OAuth, and whatever matches neither gets
    // MCPNoAuth. github finds its key row, figma-remote takes the OAuth branch, and figma-desktop
    // needs no sign-in.
    if (const auto *apiKey = findById(row.id, kApiKeys))
        row.authType = MCPApiKeyAuth{text(apiKey->envName), text(apiKey->placeholder), text(apiKey->hint),
                                     text(apiKey->getTokenURL)};
    else if (row.id == u"figma-remote")
        row.authType = MCPOAuth{};
    else
        row.authType = MCPNoAuth{};

    if (const auto *readme = findById(row.id, kReadmes))
        row.readmeURL = text(readme->url);

    // Rank and redundancy come from the id for all rows, including those that set their own tiers
    // below.
    row.priorityRank = MCPServerDefinition::priorityRankFor(row.id);
    row.isCloudRedundant = MCPServerDefinition::isCloudRedundantFor(row.id);
    // Rows in kRowOwnPlacements take texts and tiers as one block; the others go through the
    // overrides and the lookup functions.
    if (const auto *own = findById(row.id, kRowOwnPlacements)) {
        row.abilityName = text(own->abilityName);
        row.abilityTagline = text(own->abilityTagline);
        row.abilityDescription = text(own->abilityDescription);
        row.audienceTier = MCPAudienceTier::everyone;
        // For paypal this differs from the lookup: qualityTierFor() would answer silver.
        row.qualityTier = MCPQualityTier::gold;
    } else {
        // May be nullptr, which is why each line below tests the pointer before the text it wants.
        const auto *ability = findById(row.id, kAbilityOverrides);
        // Falls back to the name already stored in row, so row.name must be set by now. sentry
        // gives "Error Triage", while github has no override and stays "GitHub".
        row.abilityName = ability && ability->name ? text(ability->name) : row.name;
        row.abilityTagline = ability && ability->tagline ? text(ability->tagline) : row.tagline;
        row.abilityDescription = ability && ability->description ? text(ability->description) : row.description;
        row.audienceTier = MCPServerDefinition::audienceTierFor(row.id);
        row.qualityTier = MCPServerDefinition::qualityTierFor(row.id);
    }
    return row;
}

} // namespace

// Returns a reference to the one shared vector, which lives until the program ends, so callers can
// keep pointers to its rows.
const std::vector<MCPServerDefinition> &MCPServerDefinition::catalog()
{
    // A function-local static is initialised exactly once, even under concurrent first use.
    static const std::vector<MCPServerDefinition> rows = [] {
        std::vector<MCPServerDefinition> built;
        // The final size is known, so the vector allocates once and the rows are not moved while
        // it fills.
        built.reserve(std::size(kRows));
        // Keeps the order of kRows, which makes the table order the display order. It is separate
        // from priorityRank: chrome-devtools stands first here but has rank 10.
        for (const RowSource &source : kRows)
            built.push_back(build(source));
        return built;
    }();
    return rows;
}

// Sorts an id into one of three tiers with two lists and a default. whatsapp gives everyone,
// postgres gives advanced, and github, in neither list, gives builder.
MCPAudienceTier MCPServerDefinition::audienceTierFor(const QString &id)
{
    if (listed(id, kEveryoneIds))
        return MCPAudienceTier::everyone;
    if (listed(id, kAdvancedIds))
        return MCPAudienceTier::advanced;
    // Also the answer for ids outside the catalogue, matching the default of the audienceTier
    // field.
    return MCPAudienceTier::builder;
}

// Returns the 1-based position in kRankedIds, so a smaller number means a higher priority:
// whatsapp is 1 and puppeteer, the last, is 26.
int MCPServerDefinition::priorityRankFor(const QString &id)
{
    for (std::size_t i = 0; i < std::size(kRankedIds); ++i) {
        // Index 0 has to become rank 1, hence the added one. figma-remote sits at index 6 and gets
        // rank 7.
        if (id == QLatin1StringView(kRankedIds[i]))
            return int(i) + 1;
    }
    // Unlisted ids share this rank, the same value as the field's default. It exceeds every listed
    // rank as long as the list stays shorter than 999 entries.
    return 999;
}

// There are only two outcomes here: an id that is not listed, known or not, counts as silver.
MCPQualityTier MCPServerDefinition::qualityTierFor(const QString &id)
{
    return listed(id, kGoldIds) ? MCPQualityTier::gold : MCPQualityTier::silver;
}

// Neither id has a row in kRows, so build() stores false for all catalogue rows; true comes only
// from a direct call with one of these two ids.
bool MCPServerDefinition::isCloudRedundantFor(const QString &id)
{
    return id == u"fetch" || id == u"filesystem";
}

} // namespace tessivane
