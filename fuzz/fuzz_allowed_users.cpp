// allowed_users.json as found on disk. A file that does not decode locks the
// bot: nobody is admitted, nobody can claim it and the file is never rewritten.
// A readable empty list lets exactly the first claimant in, and what is written
// then reads back as that one owner.

#include "FuzzSupport.h"

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/engine/UserAccessControl.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>

using namespace tessivane;

namespace {

const QString kBotId = QStringLiteral("fuzzbot");

void writeFile(const QByteArray &bytes)
{
    QDir().mkpath(Paths::botDir(kBotId));
    QFile file(Paths::allowedUsersFile(kBotId));
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(bytes) == bytes.size());
}

QByteArray readFile()
{
    QFile file(Paths::allowedUsersFile(kBotId));
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::privateHome();
    const QByteArray bytes = fuzz::bytes(data, size);
    writeFile(bytes);
    const UserAccessControl::LineSink quiet = [](const QString &) {};

    UserAccessControl acl(kBotId, quiet);
    const auto parsed = JsonRead::parse(bytes);
    if (acl.isLocked()) {
        FUZZ_CHECK(acl.allowedUsers().empty());
        FUZZ_CHECK(!QCoro::waitFor(acl.isEmpty()));
        FUZZ_CHECK(!QCoro::waitFor(acl.claimOwnership(7)));
        FUZZ_CHECK(!QCoro::waitFor(acl.isAllowed(7)));
        FUZZ_CHECK(readFile() == bytes);
        return 0;
    }

    FUZZ_CHECK(parsed.has_value() && parsed->is_array());
    FUZZ_CHECK(acl.allowedUsers().size() <= parsed->size());
    for (std::int64_t id : acl.allowedUsers())
        FUZZ_CHECK(QCoro::waitFor(acl.isAllowed(id)));
    if (acl.allowedUsers().empty()) {
        FUZZ_CHECK(QCoro::waitFor(acl.isEmpty()));
        FUZZ_CHECK(QCoro::waitFor(acl.claimOwnership(7)));
        FUZZ_CHECK(!QCoro::waitFor(acl.claimOwnership(8)));
        const UserAccessControl reread(kBotId, quiet);
        FUZZ_CHECK(!reread.isLocked());
        FUZZ_CHECK(reread.allowedUsers() == std::set<std::int64_t>{7});
    } else {
        FUZZ_CHECK(!QCoro::waitFor(acl.claimOwnership(7)));
        FUZZ_CHECK(readFile() == bytes);
    }
    return 0;
}
