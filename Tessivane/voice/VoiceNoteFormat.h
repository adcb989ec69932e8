#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tessivane {

// The containers a Telegram voice note arrives in: Ogg with Opus as recorded by
// the apps, or MP3 or M4A when a bot sent it. The format is read from the
// file's first bytes and never guessed by the decoder, which would otherwise
// also take a playlist or a document that points elsewhere.
enum class VoiceNoteFormat { ogg, mp3, m4a };

// Ogg ("OggS"), MP3 (an ID3 tag or an MPEG audio frame header) or M4A (an ISO
// media "ftyp" box at the start); nothing for anything else.
std::optional<VoiceNoteFormat> detectVoiceNoteFormat(const QByteArray &bytes);

// ffmpeg's name for the demuxer that reads the format: "ogg", "mp3", "mp4".
QString demuxerName(VoiceNoteFormat format);
// The name the file goes by: "ogg", "mp3", "m4a".
QString fileExtension(VoiceNoteFormat format);
// "audio/ogg", "audio/mpeg", "audio/mp4".
QByteArray mimeType(VoiceNoteFormat format);

} // namespace tessivane
