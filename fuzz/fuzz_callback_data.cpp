// The callback data of a pressed button comes from the chat, so anyone can send
// any text. A payload that decodes must name a valid action, and the action's
// own "v1:" form must decode back to it; a "v1:" payload is already that form.

#include "FuzzSupport.h"

#include "Tessivane/engine/CallbackAction.h"

using namespace tessivane;

namespace {

void check(const QString &payload)
{
    const auto action = CallbackAction::decode(payload);
    if (!action)
        return;
    if (const auto *permission = action->asPermission())
        FUZZ_CHECK(CallbackAction::isValidRequestId(permission->requestId));
    const QString written = action->callbackData();
    FUZZ_CHECK(written.startsWith(u"v1:"));
    FUZZ_CHECK(CallbackAction::parse(written) == action);
    FUZZ_CHECK(!CallbackAction::parseLegacy(written));
    if (payload.startsWith(u"v1:"))
        FUZZ_CHECK(written == payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::forEachTextReading(data, size, check);
    return 0;
}
