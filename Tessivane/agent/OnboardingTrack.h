#pragma once

#include "Tessivane/base/JsonFile.h"

#include <QString>

#include <array>
#include <expected>
#include <optional>

namespace tessivane {

template<typename E>
std::optional<E> fromRawValue(const QString &raw);

// The wizard's track.
enum class OnboardingTrack { simple, advanced };

inline constexpr std::array<OnboardingTrack, 2> allOnboardingTracks{OnboardingTrack::simple, OnboardingTrack::advanced};

QString rawValue(OnboardingTrack value);
template<> std::optional<OnboardingTrack> fromRawValue<OnboardingTrack>(const QString &raw);

// Its identity is its raw value.
inline QString id(OnboardingTrack value) { return rawValue(value); }

// Encoded as its raw value, a single JSON string; any other value fails.
Json toJson(OnboardingTrack value);
std::expected<OnboardingTrack, JsonError> onboardingTrackFromJson(const Json &json);

} // namespace tessivane
