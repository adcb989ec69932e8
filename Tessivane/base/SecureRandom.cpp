#include "Tessivane/base/SecureRandom.h"

#include <QRandomGenerator>

namespace tessivane::SecureRandom {

std::uint32_t uniform(std::uint32_t bound)
{
    Q_ASSERT(bound > 0);
    // Reject draws from the incomplete top range so every value is equally likely.
    const std::uint32_t limit = std::uint32_t(-bound) % bound; // == 2^32 mod bound
    for (;;) {
        const std::uint32_t draw = QRandomGenerator::system()->generate();
        if (draw >= limit)
            return draw % bound;
    }
}

QString string(const QString &alphabet, int length)
{
    QString out;
    out.reserve(length);
    for (int i = 0; i < length; ++i)
        out.append(alphabet.at(qsizetype(uniform(std::uint32_t(alphabet.size())))));
    return out;
}

} // namespace tessivane::SecureRandom
