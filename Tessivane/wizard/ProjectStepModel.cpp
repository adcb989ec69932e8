/*
 * Tests whether the chosen project folder can be used and turns the result into text, tone and
 * icon. The path lives in the WizardState and the last result in m_test; retest() renews it when
 * the path changes, and the getters combine the two. Continue needs both a valid path and a usable
 * result, then branches on the track.
 */
#include "Tessivane/wizard/ProjectStepModel.h"

#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/wizard/WizardState.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace tessivane {

namespace {

// Asks the system for write permission, with the path in the file system's encoding.
bool isWritable(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

bool isFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isDir();
}

// The path without its last component, as a file URL reads it: "/a/b" and
// "/a/b/" give "/a", "/a" gives "/".
QString parentOf(const QString &path)
{
    // For "/a/b/" end drops from 5 to 4, the slash is found at 2 and left(2) gives "/a". For "/a"
    // the slash is at 0, which gives the root.
    qsizetype end = path.size();
    while (end > 1 && path[end - 1] == u'/')
        --end;
    const qsizetype slash = path.lastIndexOf(u'/', end - 1);
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

ProjectStepModel::ProjectStepModel(WizardState *state, std::function<void(WizardStep)> goToStep,
                                   AnalyticsTracking *analytics, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_goToStep(std::move(goToStep))
    , m_analytics(analytics)
{
    connect(state, &WizardState::projectDirChanged, this, &ProjectStepModel::retest);
    // Gives the path already in the state a result before any change signal.
    retest();
}

FolderTest ProjectStepModel::testFolder(const QString &path)
{
    // An empty or relative path is not tested: both fields stay unset, which differs from a failed
    // test.
    if (path.isEmpty() || !path.startsWith(u'/'))
        return {};
    FolderTest test;
    test.exists = isFolder(path);
    if (*test.exists) {
        test.usable = isWritable(path);
    } else if (const QFileInfo taken(path); taken.exists() || taken.isSymLink()) {
        // A file, a link that leads nowhere or anything else already holds the
        // name: no folder can be made there.
        test.usable = false;
    } else {
        // Just one level may be missing: for "/a/b/c" the folder "/a/b" must exist and be
        // writable.
        const QString parent = parentOf(path);
        test.usable = isFolder(parent) && isWritable(parent);
    }
    return test;
}

void ProjectStepModel::retest()
{
    if (!m_state)
        return;
    const FolderTest test = testFolder(m_state->projectDir());
    m_test = test;
    // Sent even when the result is the same, because the getters also depend on the path.
    Q_EMIT changed();
}

QString ProjectStepModel::statusText() const
{
    const QString &path = m_state->projectDir();
    if (path.isEmpty())
        return QStringLiteral("Pick a folder or type an absolute path");
    if (!path.startsWith(u'/'))
        return QStringLiteral("Must be an absolute path starting with /");
    // The path checks come first, since an unset result also belongs to empty and relative paths.
    if (!m_test.exists)
        return QStringLiteral("Checking...");
    if (!m_test.usable.value_or(false))
        return QStringLiteral("Folder is not writable or cannot be created");
    return *m_test.exists ? QStringLiteral("Directory is ready and writable")
                          : QStringLiteral("Directory can be created and used");
}

QString ProjectStepModel::statusTone() const
{
    const QString &path = m_state->projectDir();
    // A relative path is left out here although its result is unset, so it falls through to
    // "error".
    if (path.isEmpty() || (path.startsWith(u'/') && !m_test.exists))
        return QStringLiteral("tertiary");
    if (!path.startsWith(u'/') || !m_test.usable.value_or(false))
        return QStringLiteral("error");
    return QStringLiteral("success");
}

QString ProjectStepModel::statusIcon() const
{
    if (m_state->projectDir().isEmpty() || !m_test.exists)
        return {};
    return *m_test.exists ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("folder.badge.plus");
}

QString ProjectStepModel::fieldTone() const
{
    const QString tone = statusTone();
    // Only the neutral case is renamed; "error" and "success" pass through.
    return tone == u"tertiary" ? QStringLiteral("neutral") : tone;
}

bool ProjectStepModel::continueEnabled() const
{
    // An unset result counts as not usable.
    return m_state->isProjectDirValid() && m_test.usable.value_or(false);
}

void ProjectStepModel::folderPicked(const QUrl &folder)
{
    if (folder.isEmpty() || !folder.isLocalFile())
        return; // cancelled or failed: nothing changes, nothing is recorded
    QString path = folder.toLocalFile();
    // Stops at one character, so "/a/" becomes "/a" and the root stays "/".
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    m_state->setProjectDir(path);
    // Looks at the disk again even if the same folder was picked, since it may have changed
    // meanwhile.
    retest();
    if (m_analytics)
        m_analytics->track(QString::fromLatin1(analytics::event::kProjectFolderSelected),
                            {{QString::fromLatin1(analytics::property::kMethod), QStringLiteral("choose")}});
}

void ProjectStepModel::continueToNext()
{
    if (!continueEnabled() || !m_goToStep)
        return;
    // The advanced track gets the profile page before the model page.
    m_goToStep(m_state->track() == OnboardingTrack::advanced ? WizardStep::profile : WizardStep::model);
}

} // namespace tessivane
