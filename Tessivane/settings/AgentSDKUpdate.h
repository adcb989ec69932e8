#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <expected>

namespace tessivane {

// Installs the newest agent SDK release into the application's private Node.js
// runtime with that runtime's own npm: an argument list, no shell, the runtime's
// bin folder first on PATH. Never falls back to another npm. The command's output
// goes to the log. At the time limit the command is ended and the update fails.
// On failure, a short reason for the log.
// One update runs at a time: a call while one runs waits for it and returns its
// outcome instead of starting a second npm in the same runtime.
QCoro::Task<std::expected<void, QString>> updateAgentSDK(std::chrono::milliseconds timeLimit);
// Whether an update started by any form is under way.
bool isAgentSDKUpdateRunning();

// The npm package and tag the update installs.
inline constexpr auto kAgentSDKLatestPackage = "@anthropic-ai/claude-agent-sdk@latest";

} // namespace tessivane
