#include "Tessivane/dashboard/BotConsoleViewModel.h"

#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Desktop.h"
#include "Tessivane/dashboard/AbilitiesPanelViewModel.h"
#include "Tessivane/dashboard/ConsoleLineColors.h"
#include "Tessivane/dashboard/SkillsPanelViewModel.h"

#include <array>
#include <cmath>

namespace tessivane {

namespace {

constexpr std::array<BotConsoleViewModel::Tab, 4> kTabs{
    BotConsoleViewModel::Tab::console, BotConsoleViewModel::Tab::skills, BotConsoleViewModel::Tab::abilities,
    BotConsoleViewModel::Tab::settings};

constexpr std::chrono::milliseconds kCopiedConfirmation{1500};

} // namespace

BotConsoleViewModel::BotConsoleViewModel(AnalyticsTracking *analytics, Pasteboard *pasteboard,
                                         FolderRevealing *folders, QObject *parent)
    : QObject(parent)
    , m_analytics(analytics)
    , m_pasteboard(pasteboard)
    , m_folders(folders)
{
}

BotConsoleViewModel::~BotConsoleViewModel() = default;

void BotConsoleViewModel::setSettingsFormFactory(SettingsFormFactory factory)
{
    m_settingsFormFactory = std::move(factory);
    if (m_activeTab == Tab::settings)
        rebuildContent();
}

QString BotConsoleViewModel::title(Tab tab)
{
    switch (tab) {
    case Tab::console: return QStringLiteral("Console");
    case Tab::skills: return QStringLiteral("Skills");
    case Tab::abilities: return QStringLiteral("Abilities");
    case Tab::settings: return QStringLiteral("Settings");
    }
    return {};
}

QString BotConsoleViewModel::icon(Tab tab)
{
    switch (tab) {
    case Tab::console: return QStringLiteral("terminal.fill");
    case Tab::skills: return QStringLiteral("bolt.fill");
    case Tab::abilities: return QStringLiteral("sparkles");
    case Tab::settings: return QStringLiteral("gearshape.fill");
    }
    return {};
}

QString BotConsoleViewModel::analyticsEvent(Tab tab)
{
    return title(tab) + QStringLiteral(" Tab Selected");
}

QStringList BotConsoleViewModel::tabTitles() const
{
    QStringList titles;
    for (Tab tab : kTabs)
        titles << title(tab);
    return titles;
}

QStringList BotConsoleViewModel::tabIcons() const
{
    QStringList icons;
    for (Tab tab : kTabs)
        icons << icon(tab);
    return icons;
}

void BotConsoleViewModel::setBot(const BotConfig &bot)
{
    if (bot == m_bot)
        return;
    const bool otherBot = bot.id != m_bot.id;
    m_bot = bot;
    Q_EMIT botChanged();
    if (m_skillsPanel)
        m_skillsPanel->setBot(m_bot.name, m_bot.projectDir);
    // Nothing of the bot shown before may stay in a panel, or be saved from one.
    if (otherBot)
        rebuildContent();
}

void BotConsoleViewModel::setLines(QAbstractItemModel *lines)
{
    if (lines == m_lines)
        return;
    m_lines = lines;
    Q_EMIT linesChanged();
}

void BotConsoleViewModel::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    Q_EMIT isRunningChanged();
    if (m_abilitiesPanel)
        m_abilitiesPanel->setRunning(running);
}

void BotConsoleViewModel::setSkills(const QList<Skill> &skills)
{
    if (skills == m_skills)
        return;
    m_skills = skills;
    Q_EMIT skillsChanged();
    if (m_skillsPanel)
        m_skillsPanel->setSkills(m_skills, m_scanningSkills);
}

void BotConsoleViewModel::setScanningSkills(bool scanning)
{
    if (scanning == m_scanningSkills)
        return;
    m_scanningSkills = scanning;
    Q_EMIT skillsChanged();
    if (m_skillsPanel)
        m_skillsPanel->setSkills(m_skills, m_scanningSkills);
}

QString BotConsoleViewModel::emptyLogText() const
{
    return m_running ? QStringLiteral("$ listening for messages…")
                     : QStringLiteral("$ your bot is offline — go online to start receiving messages");
}

void BotConsoleViewModel::selectTab(int tab)
{
    if (tab < 0 || tab >= int(kTabs.size()))
        return;
    setActiveTab(kTabs[size_t(tab)]);
}

bool BotConsoleViewModel::swipe(qreal dx, qreal dy, qreal minimumDistance)
{
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::hypot(dx, dy) < minimumDistance)
        return false;
    if (std::abs(dy) >= std::abs(dx))
        return false;
    const int next = int(m_activeTab) + (dx < 0 ? 1 : -1);
    if (next < 0 || next >= int(kTabs.size()))
        return false;
    setActiveTab(kTabs[size_t(next)]);
    return true;
}

void BotConsoleViewModel::setActiveTab(Tab tab)
{
    if (tab != m_activeTab) {
        m_activeTab = tab;
        rebuildContent();
    }
    if (m_analytics)
        m_analytics->track(analyticsEvent(tab));
}

void BotConsoleViewModel::rebuildContent()
{
    // A panel starts from its initial state each time: the old one goes, after
    // the views have been told, so a view never outlives the panel it shows.
    const QList<QPointer<QObject>> old{m_skillsPanel.data(), m_abilitiesPanel.data(), m_settingsForm.data()};
    m_skillsPanel = nullptr;
    m_abilitiesPanel = nullptr;
    m_settingsForm = nullptr;

    if (m_bot.id.isEmpty()) {
        // No bot: no panel scans, reveals or saves anything.
    } else if (m_activeTab == Tab::skills) {
        m_skillsPanel = new SkillsPanelViewModel(m_analytics, m_folders, this);
        m_skillsPanel->setBot(m_bot.name, m_bot.projectDir);
        m_skillsPanel->setSkills(m_skills, m_scanningSkills);
        connect(m_skillsPanel, &SkillsPanelViewModel::refreshRequested, this,
                &BotConsoleViewModel::refreshSkillsRequested);
        connect(m_skillsPanel, &SkillsPanelViewModel::syncRequested, this, &BotConsoleViewModel::syncSkillsRequested);
        connect(m_skillsPanel, &SkillsPanelViewModel::consoleLineRequested, this,
                &BotConsoleViewModel::consoleLineRequested);
    } else if (m_activeTab == Tab::abilities) {
        m_abilitiesPanel = new AbilitiesPanelViewModel(m_bot.projectDir, m_running, this);
    } else if (m_activeTab == Tab::settings && m_settingsFormFactory) {
        m_settingsForm = m_settingsFormFactory(m_bot, this);
    }
    ++m_contentGeneration;
    Q_EMIT contentChanged();
    for (const QPointer<QObject> &panel : old) {
        if (panel)
            panel->deleteLater();
    }
}

int BotConsoleViewModel::lineRole() const
{
    if (!m_lines)
        return -1;
    const auto roles = m_lines->roleNames();
    for (auto it = roles.begin(); it != roles.end(); ++it) {
        if (it.value() == "line")
            return it.key();
    }
    return Qt::DisplayRole;
}

QString BotConsoleViewModel::logText() const
{
    if (!m_lines)
        return {};
    const int role = lineRole();
    QStringList lines;
    const int rows = m_lines->rowCount();
    lines.reserve(rows);
    for (int row = 0; row < rows; ++row)
        lines << m_lines->index(row, 0).data(role).toString();
    return lines.join(u'\n');
}

void BotConsoleViewModel::copyLog()
{
    if (m_pasteboard)
        m_pasteboard->copyText(logText());
    if (m_analytics)
        m_analytics->track(QStringLiteral("Log Copied"));
    if (!m_showCopied) {
        m_showCopied = true;
        Q_EMIT showCopiedChanged();
    }
    // Each press resets on its own, so the earliest press still pending ends it.
    [](QPointer<BotConsoleViewModel> self) -> QCoro::Task<> {
        co_await sleepFor(kCopiedConfirmation);
        if (self && self->m_showCopied) {
            self->m_showCopied = false;
            Q_EMIT self->showCopiedChanged();
        }
    }(this);
}

void BotConsoleViewModel::clearLog()
{
    Q_EMIT clearLogRequested();
}

QColor BotConsoleViewModel::lineColor(const QString &line) const
{
    return consoleLineColor(line);
}

QString BotConsoleViewModel::shownLine(const QString &stored)
{
    // Lines are stored as written, most with the line feed that ended them: the row
    // shows the line, not the empty line after it.
    const QString line = stored.endsWith(u'\n') ? stored.chopped(1) : stored;
    QString shown = line;
    if (line.size() > kShownLineLength) {
        qsizetype cut = kShownLineLength;
        if (line.at(cut - 1).isHighSurrogate()) // never half a character
            --cut;
        const QStringView rest = QStringView(line).mid(cut);
        // Characters, not UTF-16 units: a pair of surrogates is one.
        qsizetype more = rest.size();
        for (const QChar c : rest) {
            if (c.isLowSurrogate())
                --more;
        }
        shown = line.left(cut)
                + (more == 1 ? QStringLiteral("… (1 more character)") : QStringLiteral("… (%1 more characters)").arg(more));
    }
    // The selectable copy under the pointer (a text document) starts a new line at a
    // carriage return, a paragraph separator and the two frame marks, where plain text
    // does not: both break at a line feed instead, and a carriage return ending the
    // line is dropped, so the copy stays the height of its row.
    if (shown.endsWith(u'\r'))
        shown.chop(1);
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t c = shown.at(i).unicode();
        const bool loneReturn = c == u'\r' && (i + 1 == shown.size() || shown.at(i + 1) != u'\n');
        if (loneReturn || c == 0x2029 || c == 0xFDD0 || c == 0xFDD1)
            shown[i] = u'\n';
    }
    return shown;
}

} // namespace tessivane
