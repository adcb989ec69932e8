// One line of the agent bridge's standard output. Whatever the bridge (or a
// broken one) prints, parsing gives events or nothing; text events are never
// empty, a line that is no JSON object gives nothing, surrounding white space
// does not matter, and a tool request survives its own JSON form.

#include "FuzzSupport.h"

#include "Tessivane/agent/ClaudeStreamEvent.h"

using namespace tessivane;
using Kind = ClaudeStreamEvent::Kind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray line = fuzz::bytes(data, size);
    const QList<ClaudeStreamEvent> events = ClaudeStreamEvent::parseUtf8(line);

    const QString text = QString::fromUtf8(line);
    FUZZ_CHECK(ClaudeStreamEvent::parse(QStringLiteral(" \t") + text + QStringLiteral("\r\n")) == events);
    if (!events.isEmpty()) {
        const QByteArray trimmed = text.trimmed().toUtf8();
        const Json json = Json::parse(trimmed.constBegin(), trimmed.constEnd(), nullptr, false);
        FUZZ_CHECK(!json.is_discarded() && json.is_object());
    }
    for (const ClaudeStreamEvent &event : events) {
        switch (event.kind) {
        case Kind::text:
        case Kind::textDelta:
            FUZZ_CHECK(!event.text.isEmpty());
            break;
        case Kind::toolUseRequest: {
            const auto back = ToolUseRequest::fromJson(event.request.toJson());
            FUZZ_CHECK(back.has_value() && *back == event.request);
            // What the engine answers with must always be writable.
            FUZZ_CHECK(BridgeMessage::permissionResponse(true, event.request.input).has_value());
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
