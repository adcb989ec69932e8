#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>

namespace tessivane {

// The allow-list of a running bot. It starts empty; the first user to write (or
// press a button) claims it and becomes the owner; everyone else is refused.
class AccessControlling {
public:
    virtual ~AccessControlling() = default;
    // True when nobody owns the bot yet, so the next sender may claim it.
    virtual QCoro::Task<bool> isEmpty() = 0;
    virtual QCoro::Task<bool> isAllowed(std::int64_t userId) = 0;
    // Adds the id and stores the list when the list is empty; otherwise changes
    // nothing and returns false. Test and change are one step: of two claims at
    // the same moment exactly one succeeds.
    virtual QCoro::Task<bool> claimOwnership(std::int64_t userId) = 0;
};

} // namespace tessivane
