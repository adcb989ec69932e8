// A getUpdates response body as the Bot API (or anything in its place) sends
// it, read by the real client over a fetcher that hands back the bytes. A batch
// that is accepted holds one update per element with that element's update_id,
// and every update that decodes on its own survives its JSON form.

#include "FuzzSupport.h"

#include "Tessivane/base/URLFetching.h"
#include "Tessivane/telegram/TelegramBotClient.h"
#include "Tessivane/telegram/TelegramTypes.h"

#include <QCoro/QCoroTask>

using namespace tessivane;

namespace {

class BodyFetcher final : public URLFetching {
public:
    QByteArray body;

    QCoro::Task<URLFetchOutcome> data(QUrl url, std::stop_token) override
    {
        URLFetchResult result;
        result.body = body;
        result.response.statusCode = 200;
        result.response.url = url;
        co_return result;
    }
    QCoro::Task<URLFetchOutcome> data(URLRequest request, std::stop_token token) override
    {
        return data(request.url, token);
    }
};

void checkRoundTrip(const Json &element)
{
    const auto update = TGUpdate::fromJson(element);
    if (!update)
        return;
    const auto again = TGUpdate::fromJson(update->toJson());
    FUZZ_CHECK(again.has_value() && *again == *update);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::ensureApplication();
    static const auto fetcher = std::make_shared<BodyFetcher>();
    static const auto client =
        *TelegramBotClient::create(QStringLiteral("123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef012"), fetcher);

    fetcher->body = fuzz::bytes(data, size);
    const auto updates = QCoro::waitFor(client->getUpdates(0));

    const auto json = JsonRead::parse(fetcher->body);
    if (!json)
        FUZZ_CHECK(!updates.has_value());
    if (!json)
        return 0;
    if (json->is_object()) {
        checkRoundTrip(*json);
        const auto result = json->find("result");
        if (updates && result != json->end() && result->is_array()) {
            FUZZ_CHECK(updates->size() == qsizetype(result->size()));
            for (qsizetype i = 0; i < updates->size(); ++i) {
                const Json &element = (*result)[std::size_t(i)];
                FUZZ_CHECK(updates->at(i).updateId == *JsonRead::requiredInt(element, "update_id"));
                checkRoundTrip(element);
            }
        }
    } else if (json->is_array()) {
        for (const Json &element : *json)
            checkRoundTrip(element);
    }
    return 0;
}
