/*
 * Builds each path as a plain string on top of home(); nothing here touches the disk, so a caller
 * that writes must make the folder first. Per-bot files hang off botDir(), shared ones off
 * tessivaneDir(), and a change to either moves all that is built on it.
 */
#include "Tessivane/base/Paths.h"

#include <QDir>

namespace tessivane::Paths {

QString home()
{
    // An empty HOME counts as unset; otherwise the paths would start at the root, such as
    // "/.tessivane".
    const QString fromEnv = qEnvironmentVariable("HOME");
    return fromEnv.isEmpty() ? QDir::homePath() : fromEnv;
}

QString tessivaneDir() { return home() + QStringLiteral("/.tessivane"); }
QString botsFile() { return tessivaneDir() + QStringLiteral("/bots.json"); }
QString runningPidsFile() { return tessivaneDir() + QStringLiteral("/running_pids.txt"); }
QString avatarsDir() { return tessivaneDir() + QStringLiteral("/avatars"); }
// Pictures sit together under avatars/, not in the bot's own folder: id "42" gives avatars/42.jpg,
// so removing botDir("42") leaves the picture behind.
QString avatarFile(const QString &botId) { return avatarsDir() + u'/' + botId + QStringLiteral(".jpg"); }
QString botDir(const QString &botId) { return tessivaneDir() + u'/' + botId; }
QString sessionsFile(const QString &botId) { return botDir(botId) + QStringLiteral("/sessions.json"); }
QString allowedUsersFile(const QString &botId) { return botDir(botId) + QStringLiteral("/allowed_users.json"); }
QString pollOffsetFile(const QString &botId) { return botDir(botId) + QStringLiteral("/poll_offset.txt"); }
QString undeliveredAnswersFile(const QString &botId)
{
    return botDir(botId) + QStringLiteral("/undelivered_answers.json");
}
QString analyticsQueueFile() { return tessivaneDir() + QStringLiteral("/analytics_queue.json"); }
QString toolsDir() { return tessivaneDir() + QStringLiteral("/tools"); }
QString nodeRuntimeDir() { return toolsDir() + QStringLiteral("/node"); }
QString toolsBinDir() { return toolsDir() + QStringLiteral("/bin"); }
QString whisperModelsDir() { return tessivaneDir() + QStringLiteral("/whisper/models"); }
QString piperHome() { return tessivaneDir() + QStringLiteral("/piper"); }
QString piperModelsDir() { return piperHome() + QStringLiteral("/models"); }
QString claudeGlobalConfig() { return home() + QStringLiteral("/.claude.json"); }
QString claudeUserCommandsDir() { return home() + QStringLiteral("/.claude/commands"); }

} // namespace tessivane::Paths
