/*
 * Runs programs through runProcess under one fixed time limit and looks up names on the PATH.
 */
#include "Tessivane/voice/ShellExecuting.h"

#include <QStandardPaths>

namespace tessivane {

QCoro::Task<ProcessResult> RealShellExecutor::run(QString program, QStringList arguments, std::stop_token token)
{
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.timeLimit = kTimeLimit;
    co_return co_await runProcess(std::move(request), std::move(token));
}

std::optional<QString> RealShellExecutor::which(const QString &name) const
{
    const QString found = QStandardPaths::findExecutable(name);
    // findExecutable reports a miss as an empty string, which callers here see as nullopt.
    if (found.isEmpty())
        return std::nullopt;
    return found;
}

} // namespace tessivane
