/*
 * Keeps the list of configured bots and the per-bot state the screens show, and carries it between
 * memory, a JSON store file and a secret store. At start-up loadBots reads the file, moves secrets
 * found there to the secret store, reads the others back and publishes the result. An add, update
 * or delete changes m_bots first and then awaits the secret store, and saveBots writes the file
 * from whatever m_bots holds at that moment. Because the manager may be destroyed or a bot deleted
 * during an await, the coroutines check a QPointer and isConfigured again after it. Skill scans,
 * console lines and the map and list views for QML complete it.
 */
#include "Tessivane/fleet/BotManager.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Dates.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/SafeFile.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/telegram/TelegramPoller.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTimeZone>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tessivane {

namespace {

// Creates a folder and its parents; an existing folder is fine.
std::optional<QString> makeFolder(const QString &path)
{
    // The error_code overload reports a failure as a value instead of throwing, so callers get the
    // system's text back and nullopt means success.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()), error);
    if (error)
        return QString::fromStdString(error.message());
    // Checked separately so that a path occupied by something other than a folder is reported.
    // QFileInfo follows links, so a link to a folder passes.
    if (!QFileInfo(path).isDir())
        return QStringLiteral("Not a directory");
    return std::nullopt;
}

// The flush makes each line appear at once even when standard output is a pipe or a file, where C
// buffers whole blocks.
void printLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Spaces and tabs only: a token holding a line feed is not empty.
QString trimSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

// Tells which loaded records loadBots drops for good. A token of blanks only is refused, and so is
// a folder that is "/" or a single character after trimming: " / " and "a" both fail, while "/a"
// passes.
bool isUnusable(const BotConfig &bot)
{
    if (trimSpacesAndTabs(bot.token).isEmpty())
        return true;
    const QString folder = trimSpacesAndTabs(bot.projectDir);
    return folder.isEmpty() || folder == QLatin1String("/") || folder.size() < 2;
}

// Flattens a skill into the map QML reads. The time is cut to whole milliseconds, the resolution
// of QDateTime, and given in UTC so that the machine's time zone does not shift it.
QVariantMap skillForView(const Skill &skill)
{
    return {
        {QStringLiteral("id"), skill.id},
        {QStringLiteral("originalName"), skill.originalName},
        {QStringLiteral("commandName"), skill.commandName},
        {QStringLiteral("description"), skill.description},
        {QStringLiteral("content"), skill.content},
        {QStringLiteral("filePath"), skill.filePath},
        {QStringLiteral("source"), rawValue(skill.source)},
        {QStringLiteral("lastModified"),
         QDateTime::fromMSecsSinceEpoch(
             std::chrono::duration_cast<std::chrono::milliseconds>(skill.lastModified.time_since_epoch()).count(),
             QTimeZone::utc())},
    };
}

// A QSet has no stable order, so without the sort the same set could reach QML in a different
// order on each read. QString compares by code unit: "B" comes before "a".
QStringList sorted(const QSet<QString> &set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

// What a deleted bot's engine kept on disk and nothing else reads: its received
// updates (the text of messages not yet answered among them), its offset, its
// allow-list, its chats' sessions and the answers it could not deliver yet.
// Only these files: an id may name a folder the app shares (tools, avatars).
void removeBotFiles(const QString &botId)
{
    // Such ids could make the paths built from them point at a parent, a shared folder or another
    // bot's files, so nothing is deleted for them.
    if (botId.isEmpty() || botId == u"." || botId == u".." || botId.contains(u'/'))
        return;
    QStringList files = TelegramPoller::filesOf(botId);
    files << Paths::allowedUsersFile(botId) << Paths::sessionsFile(botId) << Paths::undeliveredAnswersFile(botId);
    for (const QString &file : std::as_const(files))
        QFile::remove(file);
}

} // namespace

// Folder failures do not throw: the manager is built anyway and the first one ends up in
// m_initError for the screens. A failure to create the avatars folder is only printed.
BotManager::BotManager(RuntimeAvailableProvider runtimeAvailableProvider, std::shared_ptr<URLFetching> urlSession,
                       std::shared_ptr<BotSecretStoring> secretStore, QObject *parent)
    : QObject(parent)
    , m_home(Paths::tessivaneDir())
    , m_storePath(Paths::botsFile())
    , m_avatarsDir(Paths::avatarsDir())
    , m_urlSession(urlSession ? std::move(urlSession) : std::make_shared<NetworkAccessFetcher>())
    , m_secretStore(secretStore ? std::move(secretStore) : std::make_shared<RealBotSecretStore>())
    , m_runtimeAvailableProvider(std::move(runtimeAvailableProvider))
{
    // The private permissions are attempted only once the folder is known to exist, so the text
    // reported is that of the first step that failed.
    auto homeError = makeFolder(m_home);
    if (!homeError)
        homeError = makePrivateFolder(m_home); // also when an older run left it open to others
    if (const auto &error = homeError) {
        // Uses printLine and a direct assignment instead of log and setInitError: during
        // construction nobody can be connected to the signals yet.
        printLine(QStringLiteral("[bot-manager] failed to create base dir ") + m_home + QStringLiteral(": ") + *error);
        m_initError = QStringLiteral("Failed to create app data folder: ") + *error;
    }
    if (const auto error = makeFolder(m_avatarsDir))
        printLine(QStringLiteral("[bot-manager] failed to create avatars dir ") + m_avatarsDir + QStringLiteral(": ") +
                  *error);
}

BotManager::~BotManager() = default;

// The printed line and the one carried by the signal are the same string, so a listener sees
// exactly what standard output shows.
void BotManager::log(const QString &message)
{
    const QString line = QStringLiteral("[bot-manager] ") + message;
    printLine(line);
    Q_EMIT logged(line);
}

void BotManager::setInitError(const QString &text)
{
    m_initError = text;
    Q_EMIT initErrorChanged();
}

// ---- the bot store ----

QCoro::Task<> BotManager::loadBots(std::stop_token token)
{
    // Turns null when the manager is destroyed. A coroutine frame can outlive the object it
    // belongs to, so after each co_await this is tested before any member is touched.
    QPointer<BotManager> self(this);
    Clock &clock = Clock::current();
    const auto started = clock.now();

    co_await loadStore();
    if (!self)
        co_return;

    // Must come after loadStore, which has already taken bots with an unreadable token out of
    // m_bots and into m_heldBack. Run earlier, this would take their empty token for a useless
    // record and the save below would erase it from the file.
    const auto before = m_bots.size();
    m_bots.removeIf(isUnusable);
    if (m_bots.size() != before) {
        Q_EMIT botsChanged();
        co_await saveBots();
        if (!self)
            co_return;
    }

    // Waits only for what is left of the minimum: if loading took 400 ms, 1100 ms remain of the
    // 1500; if it took 2 s, the value is negative and there is no wait.
    const auto remaining = kSplashMinimum - (clock.now() - started);
    if (remaining > Clock::duration::zero()) {
        const bool slept = co_await sleepFor(remaining, token);
        if (!self)
            co_return;
        // A cancelled wait only shortens the splash. Loading still finishes below, so isLoading
        // turns false either way.
        if (!slept)
            log(QStringLiteral("splash delay interrupted: the wait was cancelled"));
    }

    m_isLoading = false;
    Q_EMIT isLoadingChanged();
    loadCachedAvatars();
    // Not awaited: the fetches run on while the screens show the bots.
    fetchAllAvatars();
}

// Goes through the store in a fixed order: parse everything, publish, move secrets out of the
// file, read the missing ones back, then set aside bots that still have no token. When the file
// cannot be read or parsed, m_bots stays as it was.
QCoro::Task<> BotManager::loadStore()
{
    QPointer<BotManager> self(this);
    const auto read = readFileIfExists(m_storePath);
    if (!read) {
        keepUnreadableStore(read.error());
        co_return;
    }
    // No store file yet is a normal state, not an error: the list stays empty and nothing is moved
    // aside.
    if (!read->has_value())
        co_return;

    // Parse into temporaries: one bad element fails the whole store.
    const auto parsed = JsonRead::parse(**read);
    if (!parsed) {
        keepUnreadableStore(parsed.error().message);
        co_return;
    }
    if (!parsed->is_array()) {
        keepUnreadableStore(QStringLiteral("the store is not a JSON array"));
        co_return;
    }
    QList<BotConfig> loaded;
    // The raw JSON of each loaded bot, kept beside the parsed one so that a bot held back further
    // down can be written back as it was read, with fields BotConfig may not know.
    std::vector<Json> elements;
    for (const Json &element : *parsed) {
        auto config = BotConfig::fromJson(element);
        if (!config) {
            keepUnreadableStore(config.error().message);
            co_return;
        }
        if (!isUsableBotId(config->id)) {
            log(QStringLiteral("bot record with an unusable id kept in the store but not loaded"));
            // Kept out of both lists: the id reaches neither a path nor the secret store, yet
            // writeStore still puts the record back into the file.
            m_heldBack.push_back(element);
            continue;
        }
        loaded.append(std::move(*config));
        elements.push_back(element);
    }
    m_bots = loaded;
    Q_EMIT botsChanged();

    const bool migrated = co_await migrateSecretsToKeychain();
    if (!self)
        co_return;
    // This rewrite is what takes the migrated secrets out of the file, so it happens only when
    // every one of them was stored.
    if (migrated)
        co_await saveBots();
    if (!self)
        co_return;
    co_await loadSecretsFromKeychain();
    if (!self)
        co_return;

    // A token that cannot be read now (locked or absent Secret Service, missing item)
    // may be readable next run: hold the bot back without touching its record.
    QList<BotConfig> ready;
    for (qsizetype i = 0; i < m_bots.size(); ++i) {
        const BotConfig &bot = m_bots[i];
        if (!bot.token.isEmpty()) {
            ready.append(bot);
            continue;
        }
        log(QStringLiteral("token unavailable, bot held back for this run bot=") + bot.id);
        // Matched by id and not by index, because elements shrinks as records are held back. Each
        // element is erased once used, so two bots of one id are not given the same record.
        const auto element = std::find_if(elements.begin(), elements.end(), [&bot](const Json &candidate) {
            return candidate.value("id", std::string()) == bot.id.toStdString();
        });
        if (element != elements.end()) {
            // The record stays as read, less every secret the Secret Service now
            // holds: only one it could not take may stay in the file.
            Json record = *element;
            // A record may lack a token but hold an openaiKey. If the key was stored, no pending
            // entry exists and it is erased from the record here; if storing it failed, it stays,
            // as the file has the only copy.
            const PendingFileSecrets unmoved = m_fileSecrets.value(bot.id);
            if (!unmoved.token)
                record.erase("token");
            if (!unmoved.openaiKey)
                record.erase("openaiKey");
            m_heldBack.push_back(std::move(record));
            elements.erase(element);
        }
        // The held-back record now carries whatever could not be moved, so the pending entry has
        // nothing left to protect.
        m_fileSecrets.remove(bot.id);
    }
    // ready is filled only from m_bots, so equal sizes mean that no bot was held back and no
    // second botsChanged is needed.
    if (ready.size() != m_bots.size()) {
        m_bots = ready;
        Q_EMIT botsChanged();
    }
}

// Called for a store that cannot be read, is not valid JSON, is not an array or holds a record
// that does not parse. The app goes on with the error shown in initError.
void BotManager::keepUnreadableStore(const QString &description)
{
    log(QStringLiteral("failed to load bots store ") + m_storePath + QStringLiteral(": ") + description);
    // Move it aside so that no later save overwrites the only copy of the bots.
    const QString kept =
        m_storePath + QStringLiteral(".corrupt-") + QString::number(unixSeconds(WallClock::now()));
    // QFile::rename does not overwrite an existing file. If the target is already there, or the
    // folder cannot be written, the branch below blocks every later writeStore instead.
    if (QFile::rename(m_storePath, kept)) {
        log(QStringLiteral("kept the unreadable bots store as ") + kept);
        setInitError(QStringLiteral("The bot list could not be read (") + description +
                     QStringLiteral("). It was kept as ") + kept + u'.');
    } else {
        m_storeWriteBlocked = QStringLiteral("the unreadable store could not be moved aside");
        setInitError(QStringLiteral("The bot list could not be read (") + description +
                     QStringLiteral("). It was left as it is and will not be overwritten."));
    }
}

// Returns true only when the file held secrets and m_fileSecrets is empty afterwards, which tells
// loadStore to rewrite the file. False covers nothing to move, a failed save and a manager
// destroyed meanwhile.
QCoro::Task<bool> BotManager::migrateSecretsToKeychain()
{
    QPointer<BotManager> self(this);
    bool anySecret = false;
    // A copy, since m_bots may change while a save is awaited and iterating the live list would
    // then be undefined. The same holds for the snapshots in loadSecretsFromKeychain and saveBots.
    const QList<BotConfig> snapshot = m_bots;
    for (const BotConfig &bot : snapshot) {
        if (bot.token.isEmpty() && bot.openaiKey.isEmpty())
            continue;
        anySecret = true;
        PendingFileSecrets pending;
        if (!bot.token.isEmpty()) {
            const bool stored = co_await m_secretStore->saveToken(bot.id, bot.token);
            if (!self)
                co_return false;
            if (!stored) {
                pending.token = bot.token;
                log(QStringLiteral("keychain save failed for token bot=") + bot.id);
            }
        }
        if (!bot.openaiKey.isEmpty()) {
            const bool stored = co_await m_secretStore->saveOpenAIKey(bot.id, bot.openaiKey);
            if (!self)
                co_return false;
            if (!stored) {
                pending.openaiKey = bot.openaiKey;
                log(QStringLiteral("keychain save failed for openaiKey bot=") + bot.id);
            }
        }
        // Records only the secrets that failed. If the token was stored and the key was not, the
        // entry holds the key alone, and writeStore adds just that one to the file.
        if (pending.token || pending.openaiKey)
            m_fileSecrets.insert(bot.id, pending);
    }
    if (!anySecret)
        co_return false;
    // Secrets leave the file only once the Secret Service holds every one of them.
    if (!m_fileSecrets.isEmpty()) {
        log(QStringLiteral("bots store left unchanged: its secrets could not be moved to the Secret Service"));
        co_return false;
    }
    co_return true;
}

// Asks only for the secrets a bot lacks. A lookup that yields nothing leaves the field empty, and
// loadStore then decides by the token whether the bot is held back.
QCoro::Task<> BotManager::loadSecretsFromKeychain()
{
    QPointer<BotManager> self(this);
    const QList<BotConfig> snapshot = m_bots;
    for (const BotConfig &bot : snapshot) {
        std::optional<QString> token;
        std::optional<QString> key;
        if (bot.token.isEmpty()) {
            token = co_await m_secretStore->loadToken(bot.id);
            if (!self)
                co_return;
        }
        if (bot.openaiKey.isEmpty()) {
            key = co_await m_secretStore->loadOpenAIKey(bot.id);
            if (!self)
                co_return;
        }
        if (!token && !key)
            continue;
        // The live list is searched again by id because it may have changed during the awaits: a
        // bot deleted meanwhile is not found, and a secret entered meanwhile is not overwritten.
        for (BotConfig &current : m_bots) {
            if (current.id != bot.id)
                continue;
            if (token && current.token.isEmpty())
                current.token = *token;
            if (key && current.openaiKey.isEmpty())
                current.openaiKey = *key;
        }
    }
}

std::shared_ptr<void> BotManager::beginStoreWrite()
{
    ++m_storeWrites;
    // A shared_ptr runs its deleter even for a null pointer, so this works as a pure scope guard.
    // Guards nest: addBot raises the count to 1 and its saveBots to 2; the drop back to 1 wakes
    // nobody, the drop to 0 wakes the waiters.
    return std::shared_ptr<void>(nullptr, [self = QPointer<BotManager>(this)](void *) {
        if (!self || --self->m_storeWrites > 0)
            return;
        // The list is emptied before anyone is woken, so a waiter that registers again during the
        // loop lands in the new list and does not disturb the iteration.
        for (const QPointer<Wakeup> &waiter : std::exchange(self->m_storeWriteWaiters, {})) {
            if (waiter)
                waiter->wake();
        }
    });
}

QCoro::Task<> BotManager::waitForStoreWrites()
{
    QPointer<BotManager> self(this);
    // Tested again after each wake, because another write may have begun before this coroutine
    // resumed. Waiters are held by QPointer, as done dies at the end of each round.
    while (self && self->m_storeWrites > 0) {
        Wakeup done;
        self->m_storeWriteWaiters.push_back(&done);
        co_await done;
    }
}

// Offers each bot's secrets to the secret store first and writes the file last. A failed save is
// logged and does not stop the others or the file.
QCoro::Task<> BotManager::saveBots()
{
    QPointer<BotManager> self(this);
    const auto writing = beginStoreWrite();
    const QList<BotConfig> snapshot = m_bots;
    for (const BotConfig &bot : snapshot) {
        // A bot deleted meanwhile has had its secrets deleted: they stay so.
        if (!isConfigured(bot.id))
            continue;
        if (!bot.token.isEmpty()) {
            const bool stored = co_await m_secretStore->saveToken(bot.id, bot.token);
            if (!self)
                co_return;
            // A confirmed save clears the pending copy, so the next writeStore leaves that secret
            // out of the file. On failure the pending entry stays as it was and is written again.
            if (!stored)
                log(QStringLiteral("keychain save failed for token bot=") + bot.id);
            else if (auto it = m_fileSecrets.find(bot.id); it != m_fileSecrets.end())
                it->token.reset();
        }
        if (!bot.openaiKey.isEmpty() && isConfigured(bot.id)) {
            const bool stored = co_await m_secretStore->saveOpenAIKey(bot.id, bot.openaiKey);
            if (!self)
                co_return;
            if (!stored)
                log(QStringLiteral("keychain save failed for openaiKey bot=") + bot.id);
            else if (auto it = m_fileSecrets.find(bot.id); it != m_fileSecrets.end())
                it->openaiKey.reset();
        }
        // Once neither secret is pending the entry is useless; an entry with one secret left stays
        // for a later save to retry.
        if (auto it = m_fileSecrets.find(bot.id); it != m_fileSecrets.end() && !it->token && !it->openaiKey)
            m_fileSecrets.erase(it);
        // The bot may have been deleted during the two saves above, which would have put its
        // secrets back. False here means the manager is gone, not the bot.
        const bool alive = co_await forgetSecretsIfDeleted(bot.id);
        if (!alive)
            co_return;
    }
    // Whatever changed meanwhile is written: the file follows the latest state.
    writeStore();
}

// Runs without suspending, so the file reflects one consistent state of m_bots, m_fileSecrets and
// m_heldBack. Failures are logged and not returned.
void BotManager::writeStore()
{
    const QString failed = QStringLiteral("failed to save bots store ") + m_storePath + QStringLiteral(": ");
    if (m_storeWriteBlocked) {
        log(failed + *m_storeWriteBlocked);
        return;
    }
    Json array = Json::array();
    for (const BotConfig &bot : std::as_const(m_bots)) {
        Json element = bot.toJson();
        if (const auto pending = m_fileSecrets.constFind(bot.id); pending != m_fileSecrets.constEnd()) {
            if (pending->token)
                element["token"] = toStd(*pending->token);
            if (pending->openaiKey)
                element["openaiKey"] = toStd(*pending->openaiKey);
        }
        array.push_back(std::move(element));
    }
    // Held-back records go after the loaded ones, so they move to the end of the file on the first
    // save. Leaving them out would delete those bots from the store.
    for (const Json &element : m_heldBack)
        array.push_back(element);
    if (const auto written = writeJsonFile(m_storePath, array, false); !written)
        log(failed + written.error());
}

// The test the coroutines use after an await to learn whether a bot was deleted in the meantime.
bool BotManager::isConfigured(const QString &botId) const
{
    return std::any_of(m_bots.begin(), m_bots.end(), [&botId](const BotConfig &bot) { return bot.id == botId; });
}

// Takes the config by value, since the caller's object may be gone when the coroutine resumes. A
// failed token does not keep the key from being tried; either failure makes the result false.
// Empty secrets are skipped and do not count as failures.
QCoro::Task<bool> BotManager::saveSecrets(BotConfig config)
{
    QPointer<BotManager> self(this);
    bool result = true;
    if (!config.token.isEmpty()) {
        const bool stored = co_await m_secretStore->saveToken(config.id, config.token);
        if (!self)
            co_return false;
        if (!stored) {
            log(QStringLiteral("keychain save failed for token bot=") + config.id);
            result = false;
        }
    }
    // Deleted while its token was being saved: its secrets stay deleted.
    if (!config.openaiKey.isEmpty() && isConfigured(config.id)) {
        const bool stored = co_await m_secretStore->saveOpenAIKey(config.id, config.openaiKey);
        if (!self)
            co_return false;
        if (!stored) {
            log(QStringLiteral("keychain save failed for openaiKey bot=") + config.id);
            result = false;
        }
    }
    const bool alive = co_await forgetSecretsIfDeleted(config.id);
    if (!alive)
        co_return false;
    co_return result;
}

// A delete that came while a secret was on its way may have reached the Secret
// Service before the write did: once the write is over, it is made again. False
// when the manager went meanwhile.
QCoro::Task<bool> BotManager::forgetSecretsIfDeleted(QString botId)
{
    if (isConfigured(botId))
        co_return true;
    QPointer<BotManager> self(this);
    // Holds the secret store for the length of the call, since the manager that owns it may be
    // destroyed while the deletion is awaited.
    const std::shared_ptr<BotSecretStoring> secrets = m_secretStore;
    co_await secrets->deleteSecrets(botId);
    co_return bool(self);
}

QCoro::Task<bool> BotManager::addBot(BotConfig config)
{
    QPointer<BotManager> self(this);
    // A quit waits for the store to hold the new bot.
    const auto writing = beginStoreWrite();
    // The bot must be in the list before saveSecrets runs. That method takes an id missing from
    // m_bots for a deleted bot: it would skip the key and delete the token just stored.
    m_bots.append(config);
    Q_EMIT botsChanged();
    if (m_botStartErrors.erase(config.id) > 0)
        Q_EMIT botStartErrorsChanged();

    // Only this outcome is returned. A failure to write the file is logged by writeStore and does
    // not change it.
    const bool result = co_await saveSecrets(config);
    if (!self)
        co_return result;
    co_await saveBots();
    if (!self)
        co_return result;
    // Not awaited: the photo arrives when it arrives.
    fetchAvatar(config);
    co_return result;
}

// Replaces the whole record in place, so the bot keeps its position in the list. An unknown id is
// ignored, with no signal and no save.
QCoro::Task<> BotManager::updateBot(BotConfig config)
{
    QPointer<BotManager> self(this);
    const auto writing = beginStoreWrite();
    const auto it = std::find_if(m_bots.begin(), m_bots.end(),
                                 [&config](const BotConfig &bot) { return bot.id == config.id; });
    if (it == m_bots.end())
        co_return;
    *it = config;
    Q_EMIT botsChanged();
    // The result is dropped: failures are logged, and saveBots below offers the same secrets once
    // more.
    co_await saveSecrets(config);
    if (!self)
        co_return;
    co_await saveBots();
}

void BotManager::removeBot(const QString &botId)
{
    const auto it =
        std::find_if(m_bots.begin(), m_bots.end(), [&botId](const BotConfig &bot) { return bot.id == botId; });
    if (it != m_bots.end()) {
        m_bots.erase(it);
        Q_EMIT botsChanged();
    }
    // A pending secret left here could be written to the file again with a later bot of the same
    // id, as writeStore looks entries up by id alone.
    m_fileSecrets.remove(botId);
    if (m_botStartErrors.erase(botId) > 0)
        Q_EMIT botStartErrorsChanged();
}

// The order matters: stop the engine, drop the bot so that saves in flight see it as deleted,
// delete the secrets, save the store, and remove the files only after the engine has ended. The
// write guard is held throughout, so waitForStoreWrites also waits for that last step.
QCoro::Task<> BotManager::deleteBot(QString botId)
{
    QPointer<BotManager> self(this);
    const auto writing = beginStoreWrite();
    // Held here: the store outlives a manager destroyed while the secrets go.
    const std::shared_ptr<BotSecretStoring> secrets = m_secretStore;
    stopBot(botId);
    // Ends once the engine has stopped: nothing writes the bot's files after it.
    const std::shared_ptr<TaskHandle> stopping = m_stopping.value(botId);
    removeBot(botId);
    co_await secrets->deleteSecrets(botId);
    if (!self)
        co_return;
    co_await saveBots();
    if (!self)
        co_return;
    // Null when no stop was under way for this bot. The handle was fetched before the first await
    // because the entry may leave m_stopping while this coroutine is suspended.
    if (stopping)
        co_await stopping->wait();
    if (!self)
        co_return;
    // A bot of the same id still in the store keeps them.
    if (std::none_of(m_bots.begin(), m_bots.end(), [&botId](const BotConfig &bot) { return bot.id == botId; }))
        removeBotFiles(botId);
}

// ---- skills ----

QCoro::Task<> BotManager::scanSkills(BotConfig bot)
{
    QPointer<BotManager> self(this);
    // The first scan of a bot gets 1, a rescan begun before it ends gets 2. When the first one
    // finishes it finds 2, returns early and leaves the bot in m_isScanning, which the second one
    // clears.
    const quint64 generation = ++m_skillScanGenerations[bot.id];
    m_isScanning.insert(bot.id);
    Q_EMIT isScanningChanged();
    SkillScan scanned = co_await m_skillScanner.scanWithNotes(bot.projectDir);
    if (!self)
        co_return;
    // A rescan started meanwhile: its list is the newer one, whichever ends first.
    if (m_skillScanGenerations.value(bot.id) != generation)
        co_return;
    // appendOutput only posts the line, so the notes reach the console after the skills below have
    // been published.
    for (const QString &note : std::as_const(scanned.notes))
        appendOutput(bot.id, note);
    m_botSkills.insert(bot.id, std::move(scanned.skills));
    Q_EMIT botSkillsChanged();
    m_isScanning.remove(bot.id);
    Q_EMIT isScanningChanged();
}

// Each step that fails logs its own reason and returns false, so the caller needs no further
// message. The folder string serves those messages only; the write goes through the opened folder.
bool BotManager::writeSkillsManifest(const BotConfig &bot, const QList<Skill> &skills)
{
    const QString folder = QDir(bot.projectDir).filePath(QStringLiteral(".tessivane"));
    // The project folder is the user's choice; below it, anything may have been
    // planted, so no link there carries the write elsewhere.
    if (const auto error = makeFolder(bot.projectDir)) {
        log(QStringLiteral("[skills] failed creating dir ") + folder + QStringLiteral(": ") + *error);
        return false;
    }
    const auto opened = SafeFile::openFolderBelow(bot.projectDir, {QStringLiteral(".tessivane")}, true);
    if (!opened) {
        log(QStringLiteral("[skills] failed creating dir ") + folder + QStringLiteral(": ") +
            SafeFile::folderErrorText(opened.error()));
        return false;
    }
    const SkillsManifest manifest{iso8601(WallClock::now()), skills};
    QByteArray bytes;
    // nlohmann's dump throws on a string that is not valid UTF-8. Caught here, this becomes an
    // ordinary logged failure.
    try {
        bytes = QByteArray::fromStdString(manifest.toJson().dump(2));
    } catch (const nlohmann::json::exception &e) {
        log(QStringLiteral("[skills] failed writing manifest bot=") + bot.id + QStringLiteral(" err=") +
            QString::fromUtf8(e.what()));
        return false;
    }
    // The file is named relative to the folder already opened, so replacing .tessivane with a link
    // after the open does not redirect the write.
    const auto written = SafeFile::writeFileAt(opened->get(), QStringLiteral("skills.json"), bytes);
    if (!written) {
        log(QStringLiteral("[skills] failed writing manifest bot=") + bot.id + QStringLiteral(" err=") +
            written.error());
        return false;
    }
    return true;
}

// ---- console lines ----

void BotManager::appendOutput(const QString &botId, const QString &line)
{
    // Posted even when already on the main thread, so m_botOutputs does not change under the
    // caller and lines from one thread keep their order.
    outputSink(botId)(line);
}

BotManager::OutputSink BotManager::outputSink(const QString &botId)
{
    return [guard = QPointer<BotManager>(this), botId](QString line) {
        // Posted to the application object, which outlives the manager; the guard is
        // only read back on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, botId, line = std::move(line)] {
                // The manager may be destroyed between the posting and this call; the line is then
                // dropped.
                if (guard)
                    guard->appendOutputNow(botId, line);
            },
            Qt::QueuedConnection);
    };
}

// The index operator creates the entry, so a line for an id not in m_bots is kept as well.
// outputAppended lets a list model add one row, while botOutputsChanged makes bindings read the
// whole map again.
void BotManager::appendOutputNow(const QString &botId, const QString &line)
{
    m_botOutputs[botId].append(line);
    Q_EMIT outputAppended(botId, line);
    Q_EMIT botOutputsChanged();
}

void BotManager::dismissStartError(const QString &botId)
{
    // erase returns how many entries it removed, so dismissing an error that is not there sends no
    // signal.
    if (m_botStartErrors.erase(botId) > 0)
        Q_EMIT botStartErrorsChanged();
}

void BotManager::clearOutput(const QString &botId)
{
    // Also creates an empty entry when the bot had no lines yet, and both signals are sent in
    // either case.
    m_botOutputs[botId].clear();
    Q_EMIT outputCleared(botId);
    Q_EMIT botOutputsChanged();
}

// ---- views ----

QVariantList BotManager::botsForView() const
{
    // The keys are what QML looks up by name: renaming one here breaks no build, the screens just
    // read undefined.
    QVariantList list;
    for (const BotConfig &bot : m_bots) {
        QVariantMap map;
        map.insert(QStringLiteral("id"), bot.id);
        map.insert(QStringLiteral("name"), bot.name);
        map.insert(QStringLiteral("description"), bot.description);
        map.insert(QStringLiteral("shortDescription"), bot.shortDescription);
        map.insert(QStringLiteral("projectDir"), bot.projectDir);
        map.insert(QStringLiteral("model"), bot.model);
        map.insert(QStringLiteral("mode"), bot.mode);
        map.insert(QStringLiteral("whisperMethod"), bot.whisperMethod);
        map.insert(QStringLiteral("whisperModelSize"), bot.whisperModelSize);
        map.insert(QStringLiteral("voiceReplyEnabled"), bot.voiceReplyEnabled);
        map.insert(QStringLiteral("permissionMode"), bot.permissionMode);
        map.insert(QStringLiteral("createdAt"),
                   QDateTime::fromMSecsSinceEpoch(
                       std::chrono::duration_cast<std::chrono::milliseconds>(bot.createdAt.time_since_epoch()).count(),
                       QTimeZone::utc()));
        list.append(map);
    }
    return list;
}

QStringList BotManager::runningBotsForView() const { return sorted(m_runningBots); }
QStringList BotManager::isScanningForView() const { return sorted(m_isScanning); }
QStringList BotManager::startingBotsForView() const { return sorted(m_startingBots); }

// Builds a new map on each read of the property. The line lists are implicitly shared, so their
// text is not copied.
QVariantMap BotManager::botOutputsForView() const
{
    QVariantMap map;
    for (auto it = m_botOutputs.begin(); it != m_botOutputs.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QVariantMap BotManager::botStartErrorsForView() const
{
    QVariantMap map;
    for (const auto &[id, error] : m_botStartErrors)
        map.insert(id, error.description());
    return map;
}

QVariantMap BotManager::botSkillsForView() const
{
    QVariantMap map;
    // Each skill is converted again on every read, its full content included, so reading this
    // property often is costly for bots with many skills.
    for (auto it = m_botSkills.begin(); it != m_botSkills.end(); ++it) {
        QVariantList skills;
        for (const Skill &skill : it.value())
            skills.append(skillForView(skill));
        map.insert(it.key(), skills);
    }
    return map;
}

QString BotManager::avatarSource(const QString &botId) const
{
    const auto it = m_avatarRevisions.constFind(botId);
    if (it == m_avatarRevisions.constEnd())
        return {};
    return QStringLiteral("image://%1/%2?rev=%3")
        .arg(QLatin1String(BotAvatarProvider::kProviderId), botId)
        .arg(it.value());
}

// Lists only bots that have a revision, so QML reads undefined for the others and not an empty
// address.
QVariantMap BotManager::botAvatarsForView() const
{
    QVariantMap map;
    for (auto it = m_avatarRevisions.begin(); it != m_avatarRevisions.end(); ++it)
        map.insert(it.key(), avatarSource(it.key()));
    return map;
}

} // namespace tessivane
