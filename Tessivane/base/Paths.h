#pragma once

#include <QString>

namespace tessivane {

// Every path under the home folder comes from here. HOME is read at each call,
// so tests can point it at a temporary folder.
namespace Paths {

QString home();
QString tessivaneDir();                 // ~/.tessivane
QString botsFile();                     // ~/.tessivane/bots.json
QString runningPidsFile();              // ~/.tessivane/running_pids.txt
QString avatarsDir();                   // ~/.tessivane/avatars
QString avatarFile(const QString &botId);
QString botDir(const QString &botId);   // ~/.tessivane/<botId>
QString sessionsFile(const QString &botId);
QString allowedUsersFile(const QString &botId);
QString pollOffsetFile(const QString &botId);
QString undeliveredAnswersFile(const QString &botId);
QString analyticsQueueFile();           // ~/.tessivane/analytics_queue.json
QString toolsDir();                     // ~/.tessivane/tools
QString nodeRuntimeDir();               // ~/.tessivane/tools/node
QString toolsBinDir();                  // ~/.tessivane/tools/bin
QString whisperModelsDir();             // ~/.tessivane/whisper/models
QString piperHome();                    // ~/.tessivane/piper
QString piperModelsDir();               // ~/.tessivane/piper/models
QString claudeGlobalConfig();           // ~/.claude.json
QString claudeUserCommandsDir();        // ~/.claude/commands

} // namespace Paths
} // namespace tessivane
