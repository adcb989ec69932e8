#pragma once

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/base/Channel.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/engine/BotOrchestratorChat.h"
#include "Tessivane/telegram/TelegramAPIClient.h"
#include "Tessivane/telegram/TelegramSendBudget.h"
#include "Tessivane/telegram/TelegramTypes.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace tessivane {

class AccessControlling;
class ActivityIndicator;
class ClaudeCodeSessionStore;
class PermissionFlowHandler;
class RateLimiting;
class TaskHandle;
class TelegramFileHandler;
class MediaIngestionService;
class TelegramMessageSender;
class TelegramPoller;
class TypingIndicator;
class UndeliveredAnswers;
class CallbackAction;
class VoiceSynthesizing;
class VoiceTranscribing;


// The engine's waits. Tests shorten them.
struct EngineTimings {
    std::chrono::nanoseconds watchdogTick = std::chrono::seconds(30);
    std::chrono::nanoseconds watchdogSilence = std::chrono::seconds(120);
    std::chrono::nanoseconds sendRetryStep = std::chrono::milliseconds(1500); // 1.5 s, then 3 s
    std::chrono::nanoseconds deliveryRetry = std::chrono::seconds(1);
    std::chrono::nanoseconds finishRetry = std::chrono::seconds(1);
    std::chrono::nanoseconds permissionTimeout = std::chrono::seconds(120);
    std::chrono::nanoseconds typingInterval = std::chrono::seconds(4);
    std::chrono::nanoseconds rateNoticeInterval = std::chrono::seconds(60);
    // Before asking Telegram for the bot's name again; doubled after each failure, to at most 32 times as long.
    std::chrono::nanoseconds nameRetry = std::chrono::seconds(1);
    // How long a command waits for the bot's name before its chat goes on
    // (sooner when Telegram failed kNameAsksBeforeTelling times): a getMe that
    // hangs or a long retry_after holds no chat for longer.
    std::chrono::nanoseconds nameWaitLimit = std::chrono::seconds(60);
    // Telegram's flood limits, and what refusals leave of them to the answers.
    SendBudgetModel sendBudget;
    // Answers a newer prompt cut off that may wait for their chat: their text
    // in UTF-16 units (sixty-four messages' worth) and their number. Past
    // either the oldest waiting are dropped (the newest is kept whole), and
    // the chat is told where they stood.
    qsizetype unshownAnswersLength = 64 * 4096;
    std::size_t unshownAnswers = 64;
    // An answer kept on disk while it waits is written again as the agent
    // writes on at most this often (and at once when the answer ends).
    std::chrono::milliseconds undeliveredGrowthInterval = std::chrono::seconds(1);
};

// Stand-ins for the defaults (tests).
struct EngineReplacements {
    std::shared_ptr<AccessControlling> accessControl;
    std::shared_ptr<RateLimiting> rateLimiter;
    // Without one, the bot's voice method chooses the transcriber.
    std::shared_ptr<VoiceTranscribing> voiceTranscriber;
    // Spoken replies; only bots with voice replies on have one.
    std::shared_ptr<VoiceSynthesizing> voiceSynthesizer;
};

// The engine of one running bot: takes the bot's updates, checks who sent them,
// runs one agent turn at a time per chat and streams each reply back as one live
// message. Lives on the main thread; made with std::make_shared, because its
// tasks hold it.
class BotOrchestrator : public QObject, public std::enable_shared_from_this<BotOrchestrator> {
    Q_OBJECT
public:
    using OutputSink = std::function<void(QString line)>;
    using RunnerFactory = std::function<std::shared_ptr<ClaudeCodeRunning>()>;
    // Work done while a turn runs (staging a received file); its result is the
    // prompt to use if the turn has to start again. The token stops it when the
    // turn is stopped or superseded.
    using FollowUp = TurnFollowUp;

    using Timings = EngineTimings;
    using Replacements = EngineReplacements;

    // `client` talks to the bot's Telegram account; every collaborator shares it.
    BotOrchestrator(BotConfig config, std::shared_ptr<TelegramAPIClient> client, Replacements replacements = {},
                    Timings timings = {});
    ~BotOrchestrator() override;

    static std::shared_ptr<ClaudeCodeRunning> defaultRunnerFactory();

    // Runs the bot until it stops; returns once the poll loop has ended.
    QCoro::Task<> start();
    // Stops the bot: denies open permission questions, stops every turn and
    // indicator, then the poller. Returns when all of that is done.
    QCoro::Task<> stop();
    // Sends `text` to every chat whose messages were admitted since the start.
    // All chats at once. With `untilWake` (a sleep notice): a chat Telegram holds
    // back for now is skipped, and what still waits once it is stopped never goes.
    QCoro::Task<> broadcast(QString text, std::optional<std::stop_token> untilWake = std::nullopt);

    // One stand-alone message, split when longer than one Telegram message; each
    // part is tried three times. Never fails: failures are console lines.
    // A turn's message passes its end as `turn`: its wait for the chat (a 429's
    // retry_after, a retry) lasts no longer than the turn.
    QCoro::Task<> sendText(std::int64_t chatId, QString text, std::optional<TGInlineKeyboardMarkup> markup,
                           QString label, std::stop_token turn = {});
    QCoro::Task<> answerCallback(QString queryId, std::optional<QString> text);
    QCoro::Task<> registerCommands();
    QCoro::Task<> removeWebhook();
    // The bot's @username. Telegram is asked until it answers, one request for
    // every caller; empty when the bot stopped before it was known, or, when
    // `bounded`, once Telegram has failed to tell it kNameAsksBeforeTelling
    // times or nameWaitLimit after it was first asked, whichever comes first.
    QCoro::Task<QString> botUsername(bool bounded = false);
    static constexpr int kNameAsksBeforeTelling = 6;
    void onPollRefusal(const TelegramError &error);

    // Every prompt enters here. Within one chat one turn runs at a time: a new
    // prompt stops the running turn and waits for it; of several waiting prompts
    // the newest runs, with the texts (and files) of the others before its own.
    // A running turn whose agent has said nothing yet still counts as waiting,
    // and no turn starts while a newer message of the chat is in hand. `ticket` is the prompt's place in its chat's order, taken when its message
    // arrived (see takeTurnTicket); without one it is taken now.
    QCoro::Task<> runClaude(std::int64_t chatId, std::int64_t userId, QString prompt, std::int64_t messageId,
                            FollowUp followUp = {}, std::optional<std::uint64_t> ticket = std::nullopt);

    void setOnOutput(OutputSink sink) { m_onOutput = std::move(sink); }
    void setRunnerFactory(RunnerFactory factory) { m_runnerFactory = std::move(factory); }

    const BotConfig &config() const { return m_config; }
    bool isStopped() const { return m_isStopped; }
    ToolPermissionStrategy permissionStrategy() const { return m_permissionStrategy; }
    const std::set<std::int64_t> &knownChatIds() const { return m_knownChatIds; }
    const QList<TGBotCommand> &developerCommands() const { return m_developerCommands; }
    bool hasRunner(std::int64_t chatId) const;
    bool hasActiveTurn(std::int64_t chatId) const;
    bool hasVoiceSynthesizer() const { return m_voiceSynthesizer != nullptr; }
    // The chats with a turn record now: only those with something under way.
    std::size_t chatRecords() const { return m_chats.size(); }
    // Chat records looked up while nothing held them: a fault, 0 in a sound engine.
    std::size_t strayRecordLookups() const { return m_strayLookups; }
    // Refused senders remembered as told; never more than refusalMemory.
    std::size_t refusedSendersKept() const { return m_unauthorizedNotified.size(); }
    static constexpr std::size_t refusalMemory = 1024;
    // Refusals waiting for the refusal lane; never more than refusalQueueBound.
    std::size_t refusalsWaiting() const { return m_refusals.size(); }
    // Refusals on their way now, taken from the line.
    int refusalsUnderWay() const { return m_refusalLanesBusy; }
    static constexpr std::size_t refusalQueueBound = 100000;
    // Refusals on their way at once; the rest wait in line.
    static constexpr int refusalLanes = 6;

    ClaudeCodeSessionStore &sessionStore() const { return *m_sessionStore; }
    PermissionFlowHandler &permissionHandler() const { return *m_permissionHandler; }
    TelegramMessageSender &messageSender() const { return *m_messageSender; }

    // Tags that never show while a reply streams.
    static const QStringList &outputTags();
    // True when `text` is a proper prefix of an output tag.
    static bool isPartialOutputTag(const QString &text);
    // Whether an early error of a resumed run is about the stored session.
    static bool isResumeFailure(const QString &message);

    void output(const QString &line) const;

private:
    struct RunOutcome {
        bool ranToEnd = true; // false: the stored session could not be resumed, try once without it
        std::optional<QString> followUpResult;
    };
    struct RelayState;

    // Asks Telegram for the bot's name until it answers or `token` stops.
    static QCoro::Task<> learnBotUsername(std::weak_ptr<BotOrchestrator> weak, std::shared_ptr<TelegramAPIClient> client,
                                          std::chrono::nanoseconds retryStep, std::stop_token token);
    // After `limit` on the engine's clock with the name still unknown, the
    // commands waiting for it let their chats go on.
    static QCoro::Task<> nameWaitEnds(std::weak_ptr<BotOrchestrator> weak, std::chrono::nanoseconds limit,
                                      std::stop_token token);

    // Update routing.
    static QCoro::Task<> pollLoop(std::weak_ptr<BotOrchestrator> weak, Channel<TGUpdate> stream, std::stop_token token);
    // `turns` holds the chat's record while the update is handled.
    static QCoro::Task<> handleUpdateTask(std::shared_ptr<BotOrchestrator> self, TGUpdate update,
                                          std::optional<std::uint64_t> arrival, std::shared_ptr<ChatTurns> turns);
    QCoro::Task<> handleUpdate(TGUpdate update, std::optional<std::uint64_t> arrival);
    // `arrival` is the press's place in its chat's order, taken as it came in.
    QCoro::Task<> handleButtonPress(TGCallbackQuery query, std::optional<std::uint64_t> arrival,
                                    std::int64_t updateId);
    // Numbers a message in its chat's order as it comes in, before anything is
    // awaited; nullopt for a message without a sender.
    std::optional<std::uint64_t> numberArrival(const TGUpdate &update);
    std::uint64_t numberPress(const TGCallbackQuery &query);
    QCoro::Task<> handleMessage(TGMessage message, std::int64_t updateId, std::uint64_t arrival);
    // A refused message takes no place in line before its refusal goes out, so
    // the reply never holds up the chat's next prompt.
    QCoro::Task<bool> admitMessage(const TGMessage &message, std::int64_t userId, std::uint64_t arrival);
    // True when the presser may use the bot; a refusal is not answered here.
    QCoro::Task<bool> admitPress(const TGCallbackQuery &query);
    QCoro::Task<bool> passRateLimit(std::int64_t chatId, std::int64_t userId, std::uint64_t arrival);
    QCoro::Task<> dispatch(TGMessage message, std::int64_t userId, std::uint64_t arrival);
    // The press is answered at once, and what it does is applied while Telegram
    // answers; it is handled before its reply goes out, so a restart never
    // sends that reply again.
    QCoro::Task<> handleCallbackQuery(TGCallbackQuery query, std::optional<std::uint64_t> arrival,
                                      std::int64_t updateId);
    QCoro::Task<> removePermissionKeyboard(TGCallbackQuery query, bool allowed);
    // A reply to a command or a press, sent once its effect is applied.
    struct Reply {
        QString text;
        std::optional<TGInlineKeyboardMarkup> keyboard;
        QString label;
    };
    std::optional<Reply> applyPress(const CallbackAction &action, std::int64_t chatId,
                                    std::optional<std::uint64_t> arrival);
    std::optional<Reply> applyCommand(const QString &word, std::int64_t chatId, std::uint64_t arrival);
    // The update of the chat's message `arrival`, if it is still being handled.
    std::optional<std::int64_t> updateIdOf(std::int64_t chatId, std::uint64_t arrival);
    QCoro::Task<> handleCommand(QString text, std::int64_t chatId, std::int64_t userId, std::int64_t messageId,
                                std::uint64_t arrival);
    // Photos and documents: the agent starts at once on a note that a file is on
    // its way; the turn's follow-up stages the file and tells it where it lies.
    QCoro::Task<> handlePhoto(std::int64_t chatId, std::int64_t userId, QList<TGPhotoSize> sizes,
                              std::optional<QString> caption, std::int64_t messageId,
                              std::optional<QString> replyContext, std::uint64_t ticket);
    QCoro::Task<> handleDocument(std::int64_t chatId, std::int64_t userId, TGDocument document,
                                 std::optional<QString> caption, std::int64_t messageId,
                                 std::optional<QString> replyContext, std::uint64_t ticket);
    // Voice notes: the transcript becomes the turn's prompt.
    QCoro::Task<> handleVoice(std::int64_t chatId, std::int64_t userId, TGVoice voice, std::int64_t messageId,
                              std::optional<QString> replyContext, std::uint64_t ticket);
    // How a stand-alone message meets a failure. Each is tried three times, but:
    // a reply of a turn waits out every 429 while the turn lasts, and a refusal
    // gives way to the answers to allowed users: it waits for room in the bot's
    // budget beyond what they keep, is dropped when the chat has none (or
    // cools down after a 429), and is dropped on a 429.
    enum class Delivery { standard, partOfTurn, refusal };
    QCoro::Task<> broadcastTo(std::int64_t chatId, QString text, std::optional<std::stop_token> untilWake);
    QCoro::Task<> sendParts(std::int64_t chatId, QString text, std::optional<TGInlineKeyboardMarkup> markup,
                            QString label, Delivery delivery, std::stop_token turn = {});
    // True when Telegram took it.
    QCoro::Task<bool> sendOnePart(std::int64_t chatId, QString text, std::optional<TGInlineKeyboardMarkup> markup,
                                  QString label, std::shared_ptr<TelegramMessageSender> sender, Delivery delivery,
                                  std::stop_token turn = {});
    // True when a refusal may go to the chat now: it waited for room in the
    // bot's budget, and the chat has room beyond what its answers keep and
    // does not cool down. A refusal dropped is told in one console line.
    QCoro::Task<bool> makeRoomForRefusal(std::int64_t chatId, std::shared_ptr<TelegramMessageSender> sender,
                                         std::stop_token stop);
    // Refusals keep to connections of their own: a flood of strangers never
    // holds up the owner's replies or the poll. A refusal needs nothing of the
    // chat but its id (or the press's): it waits in line for one of the
    // refusal lanes, holding no record and no task. A presser has at most one
    // answer in line in a chat.
    struct Refusal {
        std::int64_t userId = 0; // the refused sender or presser
        std::int64_t chatId = 0; // a press's chat, when it has one
        QString queryId;         // a press's; empty for a message
    };
    void queueRefusal(Refusal refusal);
    static QCoro::Task<> drainRefusals(std::shared_ptr<BotOrchestrator> self);

    // Turns. Every message of a chat is numbered on arrival; a prompt (or a stop)
    // claims the chat's turn with its number, and only the newest claim runs.
    // The chat's record (ChatTurns) keeps the order; these drive it.
    //
    // A hold on the chat's record, made on arrival when there is none: the
    // record goes when its last hold does (a refused stranger's at once).
    std::shared_ptr<ChatTurns> holdChat(std::int64_t chatId) { return m_chats.hold(chatId); }
    // The record of a chat that something holds now (a message being handled,
    // a turn); every caller holds it, so it is always there.
    ChatTurns &chat(std::int64_t chatId);
    // The records alive now, held while the caller goes through them.
    std::vector<std::shared_ptr<ChatTurns>> liveChats() const { return m_chats.live(); }
    std::uint64_t takeTurnTicket(std::int64_t chatId);
    // True when the prompt holding `ticket` gives way (a newer claim, a stop, the
    // bot's stop); a newer media message still being prepared is waited for,
    // since it may yet give the turn back.
    QCoro::Task<bool> givesWay(std::int64_t chatId, std::uint64_t ticket);
    // Waits until every other message of the chat in hand took its place in
    // line: an older one so the turn takes it along, a newer one so that it
    // runs with this one rather than stopping it; true when it waited.
    QCoro::Task<bool> waitForMessagesInHand(std::int64_t chatId, std::uint64_t ticket);
    // Waits until every command of the chat that came before `arrival` is
    // applied; false when the bot stopped first.
    QCoro::Task<bool> waitForCommandsBefore(std::int64_t chatId, std::uint64_t arrival);
    // Ends the chat's running turn for the prompt holding `ticket` and waits for
    // it, and for the chat's messages in hand; true when the prompt still holds
    // the turn after all that.
    QCoro::Task<bool> takeTheTurn(std::int64_t chatId, std::uint64_t ticket);
    // Stops the chat's running turn (a newer prompt wants the turn): an agent that
    // has not begun gives its prompts back; questions, reply and files end.
    void interruptRunningTurn(std::int64_t chatId);
    // Answers a newer prompt cut off. True once those of the chat's turns before
    // have gone out (or were dropped); false when `turnEnds` or the bot's stop
    // came first: nothing of this turn may go before them.
    QCoro::Task<bool> olderAnswersShown(std::int64_t chatId, std::stop_token turnEnds);
    // The ended turn's text the chat did not show goes out after the others waiting.
    void keepUnshownAnswer(std::int64_t chatId, QString text, std::optional<std::uint64_t> record,
                           std::uint64_t turn);
    // Starts sending the chat's unshown answers unless they are on their way.
    void startSendingUnshown(std::int64_t chatId);
    // The answers the last run kept on disk join their chats' unshown answers.
    void queueKeptAnswers();
    // A kept answer of the last run could not go at this start: it waits for
    // the next, or, after the last start, the chat is told it is lost.
    static QCoro::Task<> keptAnswerFailed(std::shared_ptr<BotOrchestrator> self, std::shared_ptr<ChatTurns> turns,
                                          std::int64_t chatId, UnshownAnswers::Answer answer);
    // Gone from the record on disk: shown, or not to be sent.
    void forgetRecord(std::optional<std::uint64_t> record);
    static QCoro::Task<> sendUnshownAnswers(std::shared_ptr<BotOrchestrator> self, std::shared_ptr<ChatTurns> turns,
                                            std::int64_t chatId);
    // A fresh session (/new, the button): the cleared session's answers that
    // still wait are not sent any more.
    void dropUnshownAnswers(std::int64_t chatId, std::uint64_t before);
    // The prompt gave way: kept for the newer prompt, or dropped.
    void giveWay(std::int64_t chatId, std::uint64_t ticket);
    // Runs the turn of `ticket` with the prompts that gave way to it; returns when it ended.
    QCoro::Task<> runTurn(std::int64_t chatId, std::int64_t userId, std::int64_t messageId, std::uint64_t ticket,
                          WaitingPrompt own);
    // The prompts of a turn as one: their texts in the order they came, and
    // their follow-ups one after the other.
    static void noteSessionPoint(AgentRun &run, const ClaudeStreamEvent &event);
    // The run's session point is kept beside its turn's open updates until its
    // agent begins: a restart runs them again from there, as a taken-back turn.
    void keepSessionPoint(std::int64_t chatId, const AgentRun &run);
    // The point kept beside the oldest of the prompts' updates by an earlier run, if any.
    std::optional<AgentRun::SessionPoint>
    keptSessionPoint(const std::vector<std::pair<std::uint64_t, WaitingPrompt>> &prompts) const;
    static WaitingPrompt foldPrompts(const std::vector<std::pair<std::uint64_t, WaitingPrompt>> &prompts);
    // A new run of the chat's runner; a run it replaces is stopped.
    std::shared_ptr<AgentRun> newRun(std::int64_t chatId);
    static QCoro::Task<> executeTurn(std::shared_ptr<BotOrchestrator> self, std::shared_ptr<ChatTurns> turns,
                                     std::int64_t chatId, std::int64_t userId, QString prompt,
                                     std::shared_ptr<AgentRun> run, std::int64_t messageId, FollowUp followUp,
                                     std::uint64_t ticket, std::stop_token token);
    static QCoro::Task<> endConversation(std::shared_ptr<ClaudeCodeRunning> runner, FollowUp followUp,
                                         std::shared_ptr<std::optional<QString>> result, std::stop_token token);
    static QCoro::Task<> watchdog(std::weak_ptr<BotOrchestrator> weak, std::weak_ptr<ChatTurns> turns,
                                  std::int64_t chatId, Timings timings, std::stop_token token);
    // A stop (/stop, /new, the buttons) with its arrival: the prompts before it
    // never run and are handled; the chat's runner is stopped and its open
    // permission questions denied, unless a newer prompt holds the turn.
    void stopRunner(std::int64_t chatId, std::uint64_t arrival);
    // /new or New Session: the running turn stops, and the chat's earlier answers go.
    void startFreshSession(std::int64_t chatId, std::uint64_t arrival);
    // The updates were handled (a turn's agent began, a stop ended them): a stop
    // or a restart no longer gives them back.
    void markHandled(const std::vector<std::int64_t> &updateIds);
    void markHandled(std::optional<std::int64_t> updateId);
    static bool showsAgentBegun(const ClaudeStreamEvent &event);
    static QCoro::Task<std::optional<QString>> runFollowUps(std::vector<std::pair<QString, FollowUp>> parts,
                                                            std::shared_ptr<ClaudeCodeRunning> runner,
                                                            std::stop_token token);

    // The stream relay.
    QCoro::Task<RunOutcome> startClaudeRun(std::int64_t chatId, std::int64_t userId, QString prompt,
                                           std::shared_ptr<AgentRun> run, std::int64_t messageId,
                                           FollowUp followUp, std::stop_token token);
    // Starts the bridge on the chat's session (if any) and the end of its input.
    Channel<ClaudeStreamEvent> openRun(RelayState &state, const QString &prompt, FollowUp followUp);
    // One event of the run; a result ends the relay early (a failed resume).
    QCoro::Task<std::optional<RunOutcome>> relayEvent(RelayState &state, ClaudeStreamEvent event);
    QCoro::Task<std::optional<RunOutcome>> errorStep(RelayState &state, QString message, bool refusal);
    // After the stream: the reply is finished, the indicators end.
    QCoro::Task<RunOutcome> closeRun(RelayState &state, bool cancelled);
    QCoro::Task<> textStep(RelayState &state, QString piece, bool isDelta);
    // What of a text event the chat is to show; nullopt while nothing is.
    std::optional<QString> takeInText(RelayState &state, QString piece, bool isDelta);
    QCoro::Task<> deliver(RelayState &state, QString text);
    // A piece of the answer waits for the chat (`wait` true: it may go): the
    // text the agent writes meanwhile joins it, and the answer is kept on disk
    // as it grows. False when the turn ended first (`turnEnds`).
    using PieceWait = std::function<QCoro::Task<bool>(std::stop_token)>;
    QCoro::Task<bool> waitWithPiece(RelayState &state, QString &piece, PieceWait wait, std::stop_token turnEnds);
    // Takes the text events next in the stream into `piece` (all of them,
    // past any other event, when `all`).
    void takeWaitingText(RelayState &state, QString &piece, bool all);
    // What the answer holds while `piece` waits behind what the live message
    // has not shown (`unshown`): with the text the agent wrote behind other
    // events, still in the stream, so that a kill loses none.
    struct KeptWhileWaiting {
        std::optional<QString> text; // none: more than can be known, a note
        bool finished = false;       // the agent ended the answer
    };
    KeptWhileWaiting keptWhileWaiting(const RelayState &state, const QString &unshown, const QString &piece) const;
    // The held-back start of a tag, shown once at the end; no retry.
    QCoro::Task<> deliverHeldBack(RelayState &state);
    // At the end of a turn a newer prompt ended: what of its answer did not
    // show is kept to go out before the newer turn's.
    void keepWhatDidNotShow(RelayState &state);
    // The wait before trying a failed request again: `step`, or Telegram's
    // retry_after when that is longer.
    static std::chrono::nanoseconds retryWait(std::chrono::nanoseconds step, const TelegramError &error);
    QCoro::Task<> toolUseStep(RelayState &state, ToolUseRequest request);
    std::optional<QString> reactionStep(RelayState &state, const QString &piece);
    void holdbackStep(RelayState &state, const QString &piece, QString *show);

    // Reply finishing.
    QCoro::Task<> handleDone(RelayState &state);
    static QCoro::Task<> finishTurn(std::weak_ptr<BotOrchestrator> weak, std::int64_t chatId, QString text,
                                    QStringList documents, std::optional<TGInlineKeyboardMarkup> keyboard,
                                    int spokenVoiceChunks, QString fullText, Clock::time_point startedAt,
                                    QStringList toolsUsed, std::int64_t inputTokens, std::int64_t outputTokens,
                                    bool summarize, bool answerHeld, std::stop_token turnToken,
                                    std::stop_token finishToken);
    // True once the bot's stop began or `token` (the turn's) was stopped: no
    // voice note or file goes out any more.
    bool sendingIsOver(const std::stop_token &token) const { return m_isStopped || token.stop_requested(); }
    QCoro::Task<> finishLiveMessage(std::int64_t chatId, std::optional<TGInlineKeyboardMarkup> keyboard,
                                    QString label, std::stop_token token = {});
    QCoro::Task<> sendDocuments(std::int64_t chatId, QStringList paths, std::optional<TGInlineKeyboardMarkup> keyboard,
                                std::stop_token token);
    QCoro::Task<> finishVoiceReply(std::int64_t chatId, QString text, int spokenVoiceChunks,
                                   std::optional<TGInlineKeyboardMarkup> keyboard, std::stop_token token);
    QCoro::Task<> speakVoiceChunk(std::int64_t chatId, QString chunk, std::optional<TGInlineKeyboardMarkup> keyboard,
                                  std::stop_token token);
    // Speaks the voice segments already complete in `fullText` that were not yet
    // spoken; `spokenVoiceChunks` grows by their number.
    QCoro::Task<> speakCompletedVoiceChunks(std::int64_t chatId, QString fullText, int &spokenVoiceChunks,
                                            std::stop_token token);

    BotConfig m_config;
    Timings m_timings;
    OutputSink m_onOutput;
    QString m_botUsername;
    // Asking Telegram for the name, while a command addressed to the bot waits for it.
    std::shared_ptr<TaskHandle> m_nameLookup;
    // Counts nameWaitLimit from the first ask, on the engine's clock.
    std::shared_ptr<TaskHandle> m_nameWaitTimer;
    // Stopped once Telegram failed to tell the name often enough that a command
    // waiting for it lets its chat go on.
    std::stop_source m_nameOverdue;
    std::shared_ptr<TelegramAPIClient> m_telegramClient;
    std::unique_ptr<TelegramPoller> m_poller;
    std::shared_ptr<TelegramMessageSender> m_messageSender;
    std::shared_ptr<TelegramAPIClient> m_refusalClient;
    std::shared_ptr<TelegramMessageSender> m_refusalSender;
    std::unique_ptr<TelegramFileHandler> m_fileHandler;
    std::unique_ptr<MediaIngestionService> m_mediaIngestion;
    std::shared_ptr<VoiceTranscribing> m_voiceTranscriber;
    std::shared_ptr<VoiceSynthesizing> m_voiceSynthesizer;
    std::shared_ptr<AccessControlling> m_accessControl;
    std::shared_ptr<RateLimiting> m_rateLimiter;
    std::unique_ptr<ClaudeCodeSessionStore> m_sessionStore;
    std::unique_ptr<PermissionFlowHandler> m_permissionHandler;
    std::unique_ptr<TypingIndicator> m_typingIndicator;
    std::unique_ptr<ActivityIndicator> m_activityIndicator;
    // Answers Telegram held back at the last stop; made at the start.
    std::shared_ptr<UndeliveredAnswers> m_undelivered;
    // Records of final edits whose wait the turn's end cut short, by chat,
    // for the turn's close to take.
    std::map<std::int64_t, std::uint64_t> m_cutFinishRecords;
    RunnerFactory m_runnerFactory;
    std::shared_ptr<TaskHandle> m_pollTask;
    ToolPermissionStrategy m_permissionStrategy;
    bool m_isStopped = false;
    RecentSenders m_unauthorizedNotified{refusalMemory};
    std::deque<Refusal> m_refusals;
    // The pressers (user, chat) whose answer is in m_refusals.
    std::set<std::pair<std::int64_t, std::int64_t>> m_refusalsInLine;
    int m_refusalLanesBusy = 0;
    // The console was told that refusals past the bound go unsent; again once the line empties.
    bool m_refusalsOverflowTold = false;
    std::map<std::int64_t, Clock::time_point> m_rateLimitNotifiedAt;
    std::set<std::int64_t> m_knownChatIds;
    QList<TGBotCommand> m_developerCommands;

    // The turn state of each chat something holds; no number of arrival still
    // held by a press or a task is ever given twice.
    ChatRecords m_chats;
    // Records looked up while nothing held them (a fault; see chat()).
    std::size_t m_strayLookups = 0;
};

} // namespace tessivane
