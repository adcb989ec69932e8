/*
 * Converts the onboarding track to and from its text name and wraps that name as a JSON string;
 * reading back ends in an error for anything else.
 */
#include "Tessivane/agent/OnboardingTrack.h"

namespace tessivane {

QString rawValue(OnboardingTrack value)
{
    switch (value) {
    case OnboardingTrack::simple:
        return QStringLiteral("simple");
    case OnboardingTrack::advanced:
        return QStringLiteral("advanced");
    }
    return {};
}

template<>
std::optional<OnboardingTrack> fromRawValue<OnboardingTrack>(const QString &raw)
{
    // Compares against rawValue, so a new track needs its switch case and an entry in
    // allOnboardingTracks.
    for (OnboardingTrack track : allOnboardingTracks) {
        if (rawValue(track) == raw)
            return track;
    }
    return std::nullopt;
}

Json toJson(OnboardingTrack value)
{
    return Json(rawValue(value).toStdString());
}

std::expected<OnboardingTrack, JsonError> onboardingTrackFromJson(const Json &json)
{
    // Tested first because get throws on other types.
    if (json.is_string()) {
        if (auto track = fromRawValue<OnboardingTrack>(QString::fromStdString(json.get<std::string>())))
            return *track;
    }
    return std::unexpected(JsonError{QStringLiteral("the data is corrupted: not an onboarding track")});
}

} // namespace tessivane
