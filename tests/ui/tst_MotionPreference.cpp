/*
 * Checks that MotionPreference::reduceMotion() follows the desktop's settings, their later
 * changes, a portal that starts late and an override from the environment. A test that needs a
 * portal calls startPortal(), which puts a FakeSettingsPortal on the session bus through a second,
 * named connection, while the MotionPreference under test uses the ordinary one. Calls and signals
 * therefore cross the bus and need the event loop, so the tests poll for a change to true and wait
 * a fixed time before trusting a false. cleanup() takes the portal down again, so that each test
 * starts without one.
 */
#include "Tessivane/ui/MotionPreference.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

using namespace tessivane;

// The settings portal as a desktop offers it, on a connection of its own.
class FakeSettingsPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Read looks in here at the moment of the call, so a test may fill it after the portal is
    // registered.
    QVariantMap values;          // "namespace key" -> value
    bool doubleWrapped = false;  // older portals answer Read with a variant in a variant

public Q_SLOTS:
    // The two arguments are joined with one space: "org.freedesktop.appearance" and
    // "reduced-motion" find the entry "org.freedesktop.appearance reduced-motion". A key that is
    // not there is an error reply, not an empty value.
    QDBusVariant Read(const QString &ns, const QString &key)
    {
        const auto found = values.constFind(ns + QLatin1Char(' ') + key);
        if (found == values.constEnd()) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("Requested setting not found"));
            // The error has already gone out as the reply, so this value is not sent.
            return {};
        }
        // The return type is a variant by itself; wrapping the value once more gives the caller a
        // variant whose content is another variant.
        if (doubleWrapped)
            return QDBusVariant(QVariant::fromValue(QDBusVariant(*found)));
        return QDBusVariant(*found);
    }

Q_SIGNALS:
    // Exported with the object, so emitting it in a test sends it over the bus.
    void SettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);
};

class TestMotionPreference : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init() and cleanup() around each test function and each of its data rows.
    void init();
    void cleanup();
    void readsTheDesktop_data();
    void readsTheDesktop();
    void followsChanges();
    void readsThePortalWhenItAppears_data();
    void readsThePortalWhenItAppears();
    void noPortalAllowsMotion();
    void environmentOverrides_data();
    void environmentOverrides();

private:
    QDBusConnection portalBus() { return QDBusConnection(QStringLiteral("fake-portal")); }
    void startPortal(const QVariantMap &values = {});
    // Owned by the test and deleted in cleanup(); null while no portal is up.
    FakeSettingsPortal *m_portal = nullptr;
};

void TestMotionPreference::init()
{
    // An override in the caller's environment, or one left by a row that failed before clearing
    // it, would otherwise decide the result.
    qunsetenv(MotionPreference::kOverrideVariable);
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "the tests run on a private session bus");
}

void TestMotionPreference::startPortal(const QVariantMap &values)
{
    // A connection apart from sessionBus() can be dropped to make the portal vanish without
    // cutting off the MotionPreference being tested.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
    QVERIFY(bus.isConnected());
    m_portal = new FakeSettingsPortal;
    m_portal->values = values;
    QVERIFY(bus.registerObject(QString::fromLatin1(MotionPreference::kPortalPath), m_portal,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    // The name is claimed last: a MotionPreference already waiting for it may read at once, and
    // must then find the object and its values in place.
    QVERIFY(bus.registerService(QString::fromLatin1(MotionPreference::kPortalService)));
}

// Also called in the middle of readsThePortalWhenItAppears() to make the portal go away.
void TestMotionPreference::cleanup()
{
    // Tests that start no portal come through here too.
    if (m_portal) {
        QDBusConnection bus = portalBus();
        // Name first, then object, then the delete, so that no call is led to an object already
        // gone.
        bus.unregisterService(QString::fromLatin1(MotionPreference::kPortalService));
        bus.unregisterObject(QString::fromLatin1(MotionPreference::kPortalPath));
        delete m_portal;
        m_portal = nullptr;
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }
}

void TestMotionPreference::readsTheDesktop_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<bool>("doubleWrapped");
    QTest::addColumn<bool>("reduce");

    const QString appearance = QStringLiteral("org.freedesktop.appearance reduced-motion");
    const QString gnome = QStringLiteral("org.gnome.desktop.interface enable-animations");
    QTest::newRow("reduced motion") << QVariantMap{{appearance, 1u}} << false << true;
    QTest::newRow("no preference") << QVariantMap{{appearance, 0u}} << false << false;
    // A level other than 1 counts as no preference.
    QTest::newRow("unknown level") << QVariantMap{{appearance, 7u}} << false << false;
    // This key has the opposite sense: false, animations off, means reduce.
    QTest::newRow("animations off") << QVariantMap{{gnome, false}} << false << true;
    QTest::newRow("animations on") << QVariantMap{{gnome, true}} << false << false;
    QTest::newRow("older portal, animations off") << QVariantMap{{gnome, false}} << true << true;
    QTest::newRow("older portal, reduced motion") << QVariantMap{{appearance, 1u}} << true << true;
    // One key asking is enough; the 0 of the other does not cancel it.
    QTest::newRow("either asks") << QVariantMap{{appearance, 0u}, {gnome, false}} << false << true;
    QTest::newRow("neither key") << QVariantMap{} << false << false;
}

void TestMotionPreference::readsTheDesktop()
{
    QFETCH(QVariantMap, values);
    QFETCH(bool, doubleWrapped);
    QFETCH(bool, reduce);
    startPortal();
    m_portal->values = values;
    m_portal->doubleWrapped = doubleWrapped;

    // The fake portal answers from this thread's event loop, which does not turn between here and
    // the next line, so the value must still be the default.
    MotionPreference preference(QDBusConnection::sessionBus());
    QCOMPARE(preference.reduceMotion(), false); // until the portal answers
    if (reduce)
        QTRY_COMPARE(preference.reduceMotion(), true);
    else {
        // False is also the starting value, so polling for it would pass at once; the wait gives a
        // wrong true time to show.
        QTest::qWait(200);
        QCOMPARE(preference.reduceMotion(), false);
    }
}

void TestMotionPreference::followsChanges()
{
    startPortal();
    m_portal->values = {{QStringLiteral("org.freedesktop.appearance reduced-motion"), 0u}};
    MotionPreference preference(QDBusConnection::sessionBus());
    QSignalSpy changed(&preference, &MotionPreference::reduceMotionChanged);
    // Lets the first read finish. Its 0 agrees with the default, so no change may be signalled.
    QTest::qWait(200);
    QCOMPARE(changed.count(), 0);

    // The portal's stored value stays 0, so the true must come from the value the signal carries.
    Q_EMIT m_portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("reduced-motion"),
                                    QDBusVariant(1u));
    QTRY_COMPARE(preference.reduceMotion(), true);
    QCOMPARE(changed.count(), 1);
    // Another setting changing leaves it alone.
    Q_EMIT m_portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                    QDBusVariant(1u));
    Q_EMIT m_portal->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("reduced-motion"),
                                    QDBusVariant(0u));
    QTRY_COMPARE(preference.reduceMotion(), false);
    // Messages from one sender arrive in order, so the color-scheme signal was handled before this
    // last one; a count of 2 means it raised no change.
    QCOMPARE(changed.count(), 2);
}

void TestMotionPreference::readsThePortalWhenItAppears_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<bool>("reduce");
    const QString appearance = QStringLiteral("org.freedesktop.appearance reduced-motion");
    const QString gnome = QStringLiteral("org.gnome.desktop.interface enable-animations");
    QTest::newRow("reduced motion") << QVariantMap{{appearance, 1u}} << true;
    QTest::newRow("animations off") << QVariantMap{{gnome, false}} << true;
    QTest::newRow("no preference") << QVariantMap{{appearance, 0u}, {gnome, true}} << false;
}

// A portal that starts after the application (a session still coming up, or one
// restarted) is read when it arrives, and again when it comes back.
void TestMotionPreference::readsThePortalWhenItAppears()
{
    QFETCH(QVariantMap, values);
    QFETCH(bool, reduce);
    MotionPreference preference(QDBusConnection::sessionBus());
    // Time for a first look that finds no portal.
    QTest::qWait(200);
    QCOMPARE(preference.reduceMotion(), false);

    startPortal(values);
    if (reduce)
        QTRY_COMPARE(preference.reduceMotion(), true);
    else {
        QTest::qWait(200);
        QCOMPARE(preference.reduceMotion(), false);
    }

    // Gone and back with the opposite setting, the other key unset: read anew.
    cleanup();
    // Lets the loss of the name arrive before the name is taken again.
    QTest::qWait(100);
    // In the "animations off" row the GNOME key is now missing and reduced-motion is 0: a
    // remembered "false" from the first portal would keep motion reduced, and the check below
    // would fail.
    startPortal({{QStringLiteral("org.freedesktop.appearance reduced-motion"), reduce ? 0u : 1u}});
    QTRY_COMPARE(preference.reduceMotion(), !reduce);
}

void TestMotionPreference::noPortalAllowsMotion()
{
    MotionPreference preference(QDBusConnection::sessionBus());
    QTest::qWait(200);
    QCOMPARE(preference.reduceMotion(), false);
    // Not connected to any bus at all.
    MotionPreference offline(QDBusConnection(QStringLiteral("no such connection")));
    // No wait is needed, as no answer can come over a connection that does not exist.
    QCOMPARE(offline.reduceMotion(), false);
}

void TestMotionPreference::environmentOverrides_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("desktopReduces");
    QTest::addColumn<bool>("reduce");
    // In the rows with a recognised value the desktop says the opposite, so the result shows which
    // of the two won.
    QTest::newRow("1 over a moving desktop") << QByteArray("1") << false << true;
    QTest::newRow("true") << QByteArray("true") << false << true;
    QTest::newRow("0 over a still desktop") << QByteArray("0") << true << false;
    QTest::newRow("unrecognised follows the desktop") << QByteArray("maybe") << true << true;
}

void TestMotionPreference::environmentOverrides()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, desktopReduces);
    QFETCH(bool, reduce);
    startPortal();
    m_portal->values = {{QStringLiteral("org.freedesktop.appearance reduced-motion"), desktopReduces ? 1u : 0u}};
    // Set before the object is built, so that it is there from the constructor on.
    qputenv(MotionPreference::kOverrideVariable, value);
    MotionPreference preference(QDBusConnection::sessionBus());
    // The portal's answer has time to arrive, and must not undo the override.
    QTest::qWait(200);
    QCOMPARE(preference.reduceMotion(), reduce);
    qunsetenv(MotionPreference::kOverrideVariable);
}

QTEST_GUILESS_MAIN(TestMotionPreference)
#include "tst_MotionPreference.moc"
