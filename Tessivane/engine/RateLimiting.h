#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>

namespace tessivane {

// Per-user message rate limit of a running bot. The engine asks once for every
// message that passed the access check; button presses are not limited.
class RateLimiting {
public:
    virtual ~RateLimiting() = default;
    // Takes one token of the id's bucket if one is left; true when it did.
    virtual QCoro::Task<bool> isAllowed(std::int64_t id) = 0;
};

} // namespace tessivane
