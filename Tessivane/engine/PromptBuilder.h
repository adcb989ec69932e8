#pragma once

#include "Tessivane/telegram/TelegramTypes.h"

#include <QString>

#include <optional>

namespace tessivane {

// The fixed texts the engine puts in front of, or sends beside, what the user
// wrote. A complete first prompt is: the four instruction blocks, then for a
// reply the reply-context block and "\n\n", then the user part (the message
// text, the voice prompt or the file-transfer note). All functions are pure.
namespace PromptBuilder {

// Each block ends in two line feeds, so the next block or the prompt starts after
// a blank line. They teach the agent the reply markers the engine acts on.
const QString &terminalContextBlock();
const QString &screenshotBlock();
const QString &fileSendingBlock();
const QString &reactionBlock();

// The four blocks in order, then the prompt, with nothing between them.
QString withInstructionBlocks(const QString &prompt);

// The reply-context block quoting the message that `message` replies to, or
// nullopt when it replies to none. A quoted text beyond 500 user-perceived
// characters is cut to 500 and "…"; captions and file names are used whole.
std::optional<QString> buildReplyContext(const TGMessage &message);

// The prompt of a photo or document turn, while the file is still downloading.
// An empty caption counts as none.
QString fileTransferNote(const QString &kind, const QString &fileName, const QString &sizeText,
                         const std::optional<QString> &caption);

// Sent once the file is staged; `request` is the user's trimmed caption (empty
// counts as none).
QString fileReadyNote(const QString &path, const std::optional<QString> &request);

// Sent when staging failed. `reason` is the chat text of a media-ingestion error,
// or the description of any other error.
QString fileFailedNote(const QString &reason);

} // namespace PromptBuilder
} // namespace tessivane
