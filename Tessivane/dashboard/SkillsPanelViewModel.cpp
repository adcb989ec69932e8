/*
 * Turns the bot and skill list pushed in through setBot and setSkills into texts and card maps,
 * built anew at each read. Both setters compare first, so changed goes out only on a real
 * difference. The expanded card is kept apart as an id, with its own signal, and is not checked
 * against the list. Opening the commands folder works on the disk directly; its refusals leave as
 * console lines.
 */
#include "Tessivane/dashboard/SkillsPanelViewModel.h"

#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/base/Desktop.h"

#include <QDir>
#include <QFileInfo>

#include <expected>

namespace tessivane {

namespace {

const QString kLinePrefix = QStringLiteral("[Tessivane] ");

// One folder below `parent`, made when missing. A link or a file under that
// name is refused: following it could create or show something outside the project.
std::expected<QString, QString> ensureSubfolder(const QString &parent, const QString &name)
{
    const QString path = parent + u'/' + name;
    const QFileInfo info(path);
    // Must come before exists(), which follows links: a dangling link would count as missing and
    // fall through to mkdir.
    if (info.isSymLink())
        return std::unexpected(QStringLiteral("%1 is a link, not a folder").arg(path));
    if (info.exists()) {
        if (!info.isDir())
            return std::unexpected(QStringLiteral("%1 is a file, not a folder").arg(path));
        return path;
    }
    // mkdir makes a single level, so the caller must have ensured the parent first.
    if (!QDir(parent).mkdir(name))
        return std::unexpected(QStringLiteral("%1 could not be created").arg(path));
    return path;
}

} // namespace

SkillsPanelViewModel::SkillsPanelViewModel(AnalyticsTracking *analytics, FolderRevealing *folders, QObject *parent)
    : QObject(parent)
    , m_analytics(analytics)
    , m_folders(folders)
{
}

void SkillsPanelViewModel::setBot(const QString &name, const QString &projectDir)
{
    // Skills and the expanded card are left as they are; a new bot's list has to come through
    // setSkills.
    if (name == m_botName && projectDir == m_projectDir)
        return;
    m_botName = name;
    m_projectDir = projectDir;
    Q_EMIT changed();
}

void SkillsPanelViewModel::setSkills(const QList<Skill> &skills, bool isScanning)
{
    if (skills == m_skills && isScanning == m_scanning)
        return;
    m_skills = skills;
    m_scanning = isScanning;
    // The expansion stays: a skill that comes back under the same id opens again.
    Q_EMIT changed();
}

QString SkillsPanelViewModel::title() const
{
    return QStringLiteral("SKILLS FOR \"%1\"").arg(m_botName.isEmpty() ? QStringLiteral("Bot") : m_botName);
}

qsizetype SkillsPanelViewModel::count(Skill::SkillSource source) const
{
    return std::count_if(m_skills.begin(), m_skills.end(), [source](const Skill &s) { return s.source == source; });
}

QString SkillsPanelViewModel::countsLine() const
{
    return QStringLiteral("%1 project · %2 user").arg(count(Skill::SkillSource::project)).arg(count(Skill::SkillSource::user));
}

// Keeps the list's order and numbers only matching skills, so the indexes have no gaps: with 2
// project skills they get 0 and 1, and the user cards, started at firstIndex 2, go on with 2, 3
// and so on.
QVariantList SkillsPanelViewModel::cards(Skill::SkillSource source, int firstIndex) const
{
    QVariantList cards;
    int index = firstIndex;
    for (const Skill &skill : m_skills) {
        if (skill.source != source)
            continue;
        cards.append(QVariantMap{{QStringLiteral("id"), skill.id},
                                 {QStringLiteral("commandName"), skill.commandName},
                                 {QStringLiteral("description"), skill.description},
                                 {QStringLiteral("content"), skill.content},
                                 {QStringLiteral("isUser"), source == Skill::SkillSource::user},
                                 {QStringLiteral("entranceIndex"), index++}});
    }
    return cards;
}

QVariantList SkillsPanelViewModel::projectSkills() const
{
    return cards(Skill::SkillSource::project, 0);
}

QVariantList SkillsPanelViewModel::userSkills() const
{
    // Both sections enter as one staggered sequence.
    return cards(Skill::SkillSource::user, int(count(Skill::SkillSource::project)));
}

void SkillsPanelViewModel::toggleSkill(const QString &id)
{
    // An empty id stands for no expanded card, so collapsing stores one and the tracking below is
    // skipped.
    m_expandedSkill = m_expandedSkill == id ? QString() : id;
    Q_EMIT expandedSkillChanged();
    if (m_expandedSkill.isEmpty() || !m_analytics)
        return;
    // The event carries the command name, which has to be looked up by id; an id not in the list
    // still expands but is not tracked.
    for (const Skill &skill : m_skills) {
        if (skill.id == id) {
            m_analytics->track(QStringLiteral("Skill Viewed"), {{QStringLiteral("skill_name"), skill.commandName}});
            break;
        }
    }
}

void SkillsPanelViewModel::refresh()
{
    Q_EMIT refreshRequested();
}

void SkillsPanelViewModel::sync()
{
    Q_EMIT syncRequested();
}

void SkillsPanelViewModel::openCommandsFolder()
{
    const auto refuse = [this](const QString &why) {
        Q_EMIT consoleLineRequested(kLinePrefix + QStringLiteral("Cannot open the commands folder: ") + why);
    };
    if (m_projectDir.isEmpty())
        return refuse(QStringLiteral("the bot has no project folder."));
    // A relative path would be resolved against the application's working directory, not the bot's
    // project.
    if (QDir::isRelativePath(m_projectDir))
        return refuse(QStringLiteral("the project folder %1 is not an absolute path.").arg(m_projectDir));
    const QFileInfo project(m_projectDir);
    if (!project.isDir())
        return refuse(QStringLiteral("the project folder %1 does not exist.").arg(m_projectDir));

    // Drops a trailing slash, so "/work/app/" gives "/work/app/.claude" and not a doubled
    // separator in the paths shown.
    const QString root = QDir::cleanPath(m_projectDir);
    auto claude = ensureSubfolder(root, QStringLiteral(".claude"));
    if (!claude)
        return refuse(claude.error() + u'.');
    // Each level is checked on its own, so a link in place of either folder stops the walk before
    // anything is made below it.
    auto commands = ensureSubfolder(*claude, QStringLiteral("commands"));
    if (!commands)
        return refuse(commands.error() + u'.');
    // Without a revealer the folders are still created, just not shown.
    if (m_folders)
        m_folders->revealFolder(*commands);
}

} // namespace tessivane
