#include "Tessivane/voice/VoiceNoteFormat.h"

namespace tessivane {

namespace {

// An MPEG audio frame header: eleven set sync bits, then a version, layer,
// bitrate and sample rate that are not the reserved values. ADTS (AAC) shares the
// sync but has layer 0, so it is not taken for MP3.
bool isMpegAudioFrame(const QByteArray &bytes)
{
    if (bytes.size() < 4)
        return false;
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    const auto b2 = static_cast<unsigned char>(bytes[2]);
    if (static_cast<unsigned char>(bytes[0]) != 0xFF || (b1 & 0xE0) != 0xE0)
        return false;
    const unsigned version = (b1 >> 3) & 0x3;
    const unsigned layer = (b1 >> 1) & 0x3;
    const unsigned bitrate = (b2 >> 4) & 0xF;
    const unsigned sampleRate = (b2 >> 2) & 0x3;
    return version != 0x1 && layer != 0x0 && bitrate != 0xF && sampleRate != 0x3;
}

} // namespace

std::optional<VoiceNoteFormat> detectVoiceNoteFormat(const QByteArray &bytes)
{
    if (bytes.startsWith("OggS"))
        return VoiceNoteFormat::ogg;
    if (bytes.startsWith("ID3") || isMpegAudioFrame(bytes))
        return VoiceNoteFormat::mp3;
    if (bytes.size() >= 8 && bytes.mid(4, 4) == "ftyp")
        return VoiceNoteFormat::m4a;
    return std::nullopt;
}

QString demuxerName(VoiceNoteFormat format)
{
    switch (format) {
    case VoiceNoteFormat::ogg: return QStringLiteral("ogg");
    case VoiceNoteFormat::mp3: return QStringLiteral("mp3");
    case VoiceNoteFormat::m4a: return QStringLiteral("mp4");
    }
    return {};
}

QString fileExtension(VoiceNoteFormat format)
{
    switch (format) {
    case VoiceNoteFormat::ogg: return QStringLiteral("ogg");
    case VoiceNoteFormat::mp3: return QStringLiteral("mp3");
    case VoiceNoteFormat::m4a: return QStringLiteral("m4a");
    }
    return {};
}

QByteArray mimeType(VoiceNoteFormat format)
{
    switch (format) {
    case VoiceNoteFormat::ogg: return "audio/ogg";
    case VoiceNoteFormat::mp3: return "audio/mpeg";
    case VoiceNoteFormat::m4a: return "audio/mp4";
    }
    return {};
}

} // namespace tessivane
