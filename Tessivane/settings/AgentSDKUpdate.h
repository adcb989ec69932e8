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
// limit the command is ended and the update fails.
// The update is a job of the app's one runtime installer: a call while the same
// update runs joins it; any other install into the runtime runs before or after it.
struct AgentSDKUpdateFailure {
    // No npm to run (no private runtime, none beside the node, none on PATH),
    // or npm ran and failed.
    bool npmMissing = false;
    // npm's error lines, or what ended its run (time limit, signal, launch
    // error); empty when npm failed without a word.
    QString reason;
};
QCoro::Task<std::expected<void, AgentSDKUpdateFailure>> updateAgentSDK(std::chrono::milliseconds timeLimit,
                                                                       QString nodePath = QString());
// Whether an update started by any form is under way.
bool isAgentSDKUpdateRunning();

// The npm package and tag the update installs.
inline constexpr auto kAgentSDKLatestPackage = "@anthropic-ai/claude-agent-sdk@latest";

} // namespace tessivane
