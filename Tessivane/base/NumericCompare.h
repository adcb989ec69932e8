#pragma once

#include <QString>

namespace tessivane {

// Digit runs compare as numbers, everything else character by character:
// "v20.11.0" > "v9.8.1" and "v18.19.0" > "v18.2.0". Returns -1, 0 or 1.
int compareNumeric(const QString &a, const QString &b);

} // namespace tessivane
