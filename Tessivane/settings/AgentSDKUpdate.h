#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <expected>

namespace tessivane {

// Installs the newest agent SDK release into the application's private runtime
// prefix (~/.tessivane/tools/node) with an argument list, no shell: with the
// runtime's own npm, or, when the agent runs on a Node.js of the system, with the
// npm beside that node (`nodePath`; empty: looked for). The bridge finds the SDK
// in that prefix either way. The command's output goes to the log. At the time
// limit the command is ended and the update fails. On failure, the reason as npm
// gave it (its error lines) or why it could not run.
// The update is a job of the app's one runtime installer: a call while the same
// update runs joins it; any other install into the runtime runs before or after it.
QCoro::Task<std::expected<void, QString>> updateAgentSDK(std::chrono::milliseconds timeLimit,
                                                         QString nodePath = QString());
// Whether an update started by any form is under way.
bool isAgentSDKUpdateRunning();

// The npm package and tag the update installs.
inline constexpr auto kAgentSDKLatestPackage = "@anthropic-ai/claude-agent-sdk@latest";

} // namespace tessivane
