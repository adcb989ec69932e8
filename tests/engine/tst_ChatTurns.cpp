// A chat's record of turns, played as scripts of what the engine does with it,
// the records of a bot's chats, and the bounded note of senders told.
#include "Tessivane/engine/BotOrchestratorChat.h"

#include <QStringList>
#include <QTest>

#include <memory>

using namespace tessivane;

namespace {

// Arrival n carries update n * 10.
std::int64_t updateOf(std::uint64_t arrival)
{
    return std::int64_t(arrival) * 10;
}

QString ids(const std::vector<std::int64_t> &updates)
{
    if (updates.empty())
        return QStringLiteral("-");
    QStringList out;
    for (const std::int64_t id : updates)
        out << QString::number(id);
    return out.join(u',');
}

QString standing(TurnStanding s)
{
    switch (s) {
    case TurnStanding::holds:
        return QStringLiteral("holds");
    case TurnStanding::givesWay:
        return QStringLiteral("gives way");
    case TurnStanding::undecided:
        return QStringLiteral("undecided");
    }
    return {};
}

// Plays a script of steps ("in 1; claim 1; stop 2") on a fresh record and
// returns what the observing steps saw, joined by "; ". Steps on arrival n:
//   in n / cmd n / press n   n arrives in hand: a message, a command, a Stop press
//   claim n, placed n, forget n, prep n (begins preparing), ready n / failed n
//   prompt n      n asks for the turn         -> "queued" or "refused"
//   park n        n gave way
//   start n       n's turn starts on a new run -> "runs a,b"
//   over          the running turn's run ends (it is the chat's no more)
//   ack / takeback / end n                     -> "ack a,b" / "back a,b" / "end a,b" (updates handled)
//   stop n        a stop with arrival n         -> "stop a,b ends|keeps"
//   waits n       othersInHand(n)               -> "waits" or "goes"
//   standing n                                  -> "holds", "gives way" or "undecided"
//   open n        whether n's update stays open -> "open" or "closed"
QString play(const QString &script)
{
    ChatTurns turns;
    std::shared_ptr<AgentRun> run;
    QStringList seen;
    for (const QString &step : script.split(u';', Qt::SkipEmptyParts)) {
        const QStringList words = step.split(u' ', Qt::SkipEmptyParts);
        const QString &verb = words.at(0);
        const std::uint64_t n = words.size() > 1 ? words.at(1).toULongLong() : 0;
        if (verb == u"in" || verb == u"cmd" || verb == u"press") {
            while (turns.lastArrival() < n)
                turns.takeArrival();
            std::shared_ptr<const TGUpdate> update;
            if (verb != u"press")
                update = std::make_shared<const TGUpdate>(TGUpdate{updateOf(n), std::nullopt, std::nullopt});
            turns.takeInHand(n, update, verb == u"cmd");
        } else if (verb == u"claim") {
            turns.claim(n);
        } else if (verb == u"placed") {
            turns.placed(n);
        } else if (verb == u"forget") {
            turns.forget(n);
        } else if (verb == u"prep") {
            turns.beginPreparing(n);
        } else if (verb == u"ready" || verb == u"failed") {
            turns.endPreparing(n, verb == u"failed");
        } else if (verb == u"prompt") {
            const bool queued = turns.enqueue(n, WaitingPrompt{QStringLiteral("p%1").arg(n), {}, updateOf(n)});
            seen << (queued ? QStringLiteral("queued") : QStringLiteral("refused"));
        } else if (verb == u"park") {
            turns.park(n, false);
        } else if (verb == u"start") {
            run = std::make_shared<AgentRun>();
            turns.setRun(run);
            const auto taken = turns.startTurn(n, WaitingPrompt{QStringLiteral("p%1").arg(n), {}, updateOf(n)}, run);
            QStringList tickets;
            for (const auto &[ticket, prompt] : taken)
                tickets << QString::number(ticket);
            seen << QStringLiteral("runs ") + tickets.join(u',');
        } else if (verb == u"over") {
            turns.dropRun(run.get());
        } else if (verb == u"ack") {
            seen << QStringLiteral("ack ") + ids(turns.acknowledge(run.get()));
        } else if (verb == u"takeback") {
            seen << QStringLiteral("back ") + ids(turns.takeBackUnacknowledged());
        } else if (verb == u"end") {
            seen << QStringLiteral("end ") + ids(turns.endTurn(n, false));
        } else if (verb == u"stop") {
            const ChatTurns::Stopped stopped = turns.stop(n);
            seen << QStringLiteral("stop %1 %2").arg(ids(stopped.handled), stopped.endsTurn ? QStringLiteral("ends") : QStringLiteral("keeps"));
        } else if (verb == u"waits") {
            seen << (turns.othersInHand(n) ? QStringLiteral("waits") : QStringLiteral("goes"));
        } else if (verb == u"standing") {
            seen << standing(turns.standingOf(n));
        } else if (verb == u"open") {
            seen << (turns.holdsOpen(updateOf(n)) ? QStringLiteral("open") : QStringLiteral("closed"));
        } else {
            qFatal("unknown step %s", qPrintable(step));
        }
    }
    return seen.join(QStringLiteral("; "));
}

} // namespace

class TestChatTurns : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scripts_data();
    void scripts();
    void aRecordLivesAsLongAsItIsHeld();
    void aNewRecordNumbersAfterOneGone();
    void recentSendersKeepTheNewestUpToTheirCap_data();
    void recentSendersKeepTheNewestUpToTheirCap();
};

void TestChatTurns::scripts_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("seen");

    // Arrivals and claims.
    QTest::newRow("the newest claim holds the turn") << "in 1; in 2; claim 1; claim 2; standing 1; standing 2"
                                                     << "gives way; holds";
    QTest::newRow("an older message claiming late gives way")
        << "in 1; in 2; claim 2; claim 1; standing 1; standing 2" << "gives way; holds";
    QTest::newRow("a media message being prepared may give the turn back")
        << "in 1; claim 1; in 2; prep 2; standing 1; failed 2; standing 1" << "undecided; holds";
    QTest::newRow("a prepared media message keeps the turn")
        << "in 1; claim 1; in 2; prep 2; ready 2; standing 1; standing 2" << "gives way; holds";

    // Messages in hand.
    QTest::newRow("a prompt waits for the others in hand")
        << "in 1; in 2; claim 2; waits 2; placed 1; waits 2" << "waits; goes";
    QTest::newRow("a prompt sent before a stop is not waited for")
        << "in 1; press 2; stop 2; placed 2; in 3; claim 3; waits 3" << "stop 10 ends; goes";
    QTest::newRow("a command in hand is waited for across a stop")
        << "cmd 1; press 2; stop 2; placed 2; in 3; claim 3; waits 3; placed 1; waits 3" << "stop - ends; waits; goes";

    // Stops.
    QTest::newRow("a stop settles the prompts in hand before it, not a command")
        << "in 1; cmd 2; in 3; press 4; stop 4" << "stop 10,30 ends";
    QTest::newRow("a stop drops the waiting prompts before it")
        << "in 1; claim 1; prompt 1; placed 1; in 2; claim 2; prompt 2; placed 2; park 1; press 3; stop 3; open 1"
        << "queued; queued; stop 10,20 ends; closed";
    QTest::newRow("a stop answers a turn whose agent has not begun")
        << "in 1; claim 1; prompt 1; placed 1; start 1; press 2; stop 2; ack" << "queued; runs 1; stop 10 ends; ack -";
    QTest::newRow("a stop slower than a newer prompt leaves its turn")
        << "press 1; in 2; claim 2; prompt 2; placed 2; start 2; stop 1; open 2" << "queued; runs 2; stop - keeps; open";
    QTest::newRow("a prompt older than the stop is refused a place")
        << "in 1; claim 1; press 2; stop 2; prompt 1; standing 1" << "stop 10 ends; refused; gives way";

    // Prompts waiting and turns.
    QTest::newRow("older waiting prompts run with the newer one")
        << "in 1; claim 1; prompt 1; placed 1; in 2; claim 2; prompt 2; placed 2; park 1; start 2; open 1; ack; open 1"
        << "queued; queued; runs 1,2; open; ack 10,20; closed";
    QTest::newRow("a prompt too late for a turn that started goes")
        << "in 1; claim 1; in 2; claim 2; prompt 2; placed 2; start 2; prompt 1; park 1; open 1"
        << "queued; runs 2; queued; closed";
    QTest::newRow("an unacknowledged turn taken back runs with the newer prompt")
        << "in 1; claim 1; prompt 1; placed 1; start 1; in 2; claim 2; prompt 2; placed 2; takeback; open 1; start 2"
        << "queued; runs 1; queued; back -; open; runs 1,2";
    QTest::newRow("a turn over before its agent began is answered, not taken back")
        << "in 1; claim 1; prompt 1; placed 1; start 1; over; in 2; claim 2; takeback; open 1"
        << "queued; runs 1; back 10; closed";
    QTest::newRow("a turn that ends is answered") << "in 1; claim 1; prompt 1; placed 1; start 1; end 1; open 1"
                                                  << "queued; runs 1; end 10; closed";
}

void TestChatTurns::scripts()
{
    QFETCH(QString, script);
    QFETCH(QString, seen);
    QCOMPARE(play(script), seen);
}

// The record goes with its last hold, not before; a hold taken while it lives
// is a hold on the same record.
void TestChatTurns::aRecordLivesAsLongAsItIsHeld()
{
    ChatRecords records;
    std::shared_ptr<ChatTurns> message = records.hold(7);
    std::shared_ptr<ChatTurns> turn = records.hold(7);
    QCOMPARE(turn.get(), message.get());
    std::weak_ptr<ChatTurns> watched = message;
    QCOMPARE(records.size(), std::size_t(1));
    QCOMPARE(records.live().size(), std::size_t(1));

    message.reset();
    QVERIFY(!watched.expired());
    QCOMPARE(records.find(7).get(), turn.get());

    turn.reset();
    QVERIFY(watched.expired());
    QCOMPARE(records.size(), std::size_t(0));
    QVERIFY(!records.find(7));
    QVERIFY(records.live().empty());
}

// A press still holds its number when its chat's record goes: the next record
// of any chat numbers after it.
void TestChatTurns::aNewRecordNumbersAfterOneGone()
{
    ChatRecords records;
    std::uint64_t held = 0;
    {
        const std::shared_ptr<ChatTurns> first = records.hold(7);
        first->takeArrival();
        held = first->takeArrival();
        const std::shared_ptr<ChatTurns> other = records.hold(8);
        QCOMPARE(other->takeArrival(), std::uint64_t(1));
    }
    QCOMPARE(records.size(), std::size_t(0));
    const std::shared_ptr<ChatTurns> again = records.hold(7);
    QVERIFY(again->takeArrival() > held);
    // A record outliving its records does not reach back into them.
    std::shared_ptr<ChatTurns> orphan;
    {
        ChatRecords gone;
        orphan = gone.hold(9);
    }
    orphan.reset();
}

void TestChatTurns::recentSendersKeepTheNewestUpToTheirCap_data()
{
    QTest::addColumn<QList<qint64>>("senders");
    QTest::addColumn<QList<bool>>("told");
    QTest::addColumn<int>("kept");
    QTest::newRow("each once") << QList<qint64>{1, 2, 1, 2} << QList<bool>{true, true, false, false} << 2;
    QTest::newRow("the oldest pushed out is told again")
        << QList<qint64>{1, 2, 3, 4, 1} << QList<bool>{true, true, true, true, true} << 3;
    QTest::newRow("the newest are remembered") << QList<qint64>{1, 2, 3, 4, 4, 3, 2}
                                               << QList<bool>{true, true, true, true, false, false, false} << 3;
}

void TestChatTurns::recentSendersKeepTheNewestUpToTheirCap()
{
    QFETCH(QList<qint64>, senders);
    QFETCH(QList<bool>, told);
    QFETCH(int, kept);
    RecentSenders recent(3);
    for (qsizetype i = 0; i < senders.size(); ++i)
        QVERIFY2(recent.insert(senders[i]) == told[i], qPrintable(QStringLiteral("sender #%1").arg(i)));
    QCOMPARE(recent.size(), std::size_t(kept));
    recent.clear();
    QCOMPARE(recent.size(), std::size_t(0));
    QVERIFY(recent.insert(senders.constFirst()));
}

QTEST_GUILESS_MAIN(TestChatTurns)
#include "tst_ChatTurns.moc"
