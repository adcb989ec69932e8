/*
 * Builds the errors of voice synthesis and words them for the user. Each factory fixes the kind
 * through the private constructor and adds the one detail that kind carries, if it has one. The
 * description is worked out from the kind on each call, so nothing has to be kept in step with it.
 */
#include "Tessivane/voice/VoiceSynthesizing.h"

namespace tessivane {

VoiceSynthesisError VoiceSynthesisError::synthesisFailed(int exitStatus)
{
    VoiceSynthesisError error(Kind::synthesisFailed);
    // The constructor sets only the kind; the status stays 0 for kinds without one.
    error.m_exitStatus = exitStatus;
    return error;
}

VoiceSynthesisError VoiceSynthesisError::conversionFailed(int exitStatus)
{
    VoiceSynthesisError error(Kind::conversionFailed);
    error.m_exitStatus = exitStatus;
    return error;
}

VoiceSynthesisError VoiceSynthesisError::disabled() { return VoiceSynthesisError(Kind::disabled); }
VoiceSynthesisError VoiceSynthesisError::piperNotFound() { return VoiceSynthesisError(Kind::piperNotFound); }
VoiceSynthesisError VoiceSynthesisError::modelNotFound() { return VoiceSynthesisError(Kind::modelNotFound); }
VoiceSynthesisError VoiceSynthesisError::modelSettingsUnusable()
{
    return VoiceSynthesisError(Kind::modelSettingsUnusable);
}
VoiceSynthesisError VoiceSynthesisError::timeout() { return VoiceSynthesisError(Kind::timeout); }

VoiceSynthesisError VoiceSynthesisError::other(QString description)
{
    VoiceSynthesisError error(Kind::other);
    error.m_text = std::move(description);
    return error;
}

QString VoiceSynthesisError::description() const
{
    switch (m_kind) {
    case Kind::synthesisFailed:
        // A status of 3 reads "Piper synthesis failed (exit code 3)".
        return QStringLiteral("Piper synthesis failed (exit code %1)").arg(m_exitStatus);
    case Kind::conversionFailed:
        return QStringLiteral("FFmpeg conversion failed (exit code %1)").arg(m_exitStatus);
    case Kind::disabled:
        return QStringLiteral("Voice synthesis is disabled");
    case Kind::piperNotFound:
        return QStringLiteral("Piper binary not found");
    case Kind::modelNotFound:
        return QStringLiteral("Voice model not found");
    case Kind::modelSettingsUnusable:
        return QStringLiteral("Voice settings file unusable");
    case Kind::timeout:
        return QStringLiteral("Voice synthesis timed out");
    case Kind::other:
        return m_text;
    }
    // Reached only when the kind is none of the enumerators, since every case above returns.
    return m_text;
}

} // namespace tessivane
