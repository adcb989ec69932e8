#pragma once

#include <QString>

#include <functional>

namespace tessivane::VoiceLog {

// "[voice] ..." diagnostics: printed to standard output, not to a bot's console.
void print(const QString &line);

// Tests collect the lines instead; an empty function prints again.
void setSinkForTesting(std::function<void(const QString &)> sink);

} // namespace tessivane::VoiceLog
