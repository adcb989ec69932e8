#pragma once

#include <QString>

#include <cstdint>

namespace tessivane {

// The system's cryptographically secure random source, without modulo bias.
namespace SecureRandom {

// Uniform in [0, bound); bound must be > 0.
std::uint32_t uniform(std::uint32_t bound);

// `length` characters, each drawn uniformly from `alphabet`.
QString string(const QString &alphabet, int length);

} // namespace SecureRandom
} // namespace tessivane
