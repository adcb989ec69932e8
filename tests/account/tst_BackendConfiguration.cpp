/*
 * Checks how BackendConfiguration::load() and BundleSettings::appVersion() pick values from
 * environment variables, tessivane.ini and the build. Each data row says where the address and the
 * key come from; the test turns that into an ini file in a temporary folder plus environment
 * variables, then compares the loaded result or its error text. The environment belongs to the
 * whole process, so it has to be set up before each load and cleared again for the next row.
 */
#include "Tessivane/account/BackendConfiguration.h"
#include "Tessivane/base/BundleSettings.h"
#include "Tessivane/base/Settings.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;

namespace {

// A setting's source in a row: unset, from the environment, or a line of tessivane.ini.
struct Source {
    enum Kind { Unset, Environment, Ini } kind = Unset;
    QByteArray value;
};
// Carries the value alone, since the variable's name follows from the column, while ini() takes
// the whole NAME=value line.
Source env(QByteArray value) { return {Source::Environment, std::move(value)}; }
Source ini(QByteArray line) { return {Source::Ini, std::move(line)}; }

} // namespace

// Lets QTest keep a Source in a data column; the macro specialises a template, so it has to stand
// outside the namespace.
Q_DECLARE_METATYPE(Source)

class TestBackendConfiguration : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void configurationErrors_data();
    void configurationErrors();
    void versionComesFromTheBuild();
};

// An empty error means that loading must succeed and give projectUrl. With an error set,
// projectUrl is not looked at.
void TestBackendConfiguration::configurationErrors_data()
{
    QTest::addColumn<Source>("url");
    QTest::addColumn<Source>("key");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("projectUrl");

    const QString missingUrl = QStringLiteral("Missing SUPABASE_URL in tessivane.ini");
    const QString invalidUrl =
        QStringLiteral("Invalid SUPABASE_URL in tessivane.ini. Provide production credentials before release.");
    const QString invalidKey =
        QStringLiteral("Invalid SUPABASE_ANON_KEY in tessivane.ini. Provide production credentials before release.");
    // The success checks compare publicKey with this same text, so change both together.
    const Source goodKey = env("anon-public-key");

    QTest::newRow("both missing: only the address is reported") << Source{} << Source{} << missingUrl << "";
    QTest::newRow("address with blanks around it is trimmed")
        << env(" \n https://project.example.co \t\n") << goodKey << "" << "https://project.example.co";
    QTest::newRow("address from the ini file") << ini("SUPABASE_URL=https://ini.example.co") << goodKey << ""
                                               << "https://ini.example.co";
    QTest::newRow("environment wins over the ini file")
        << env("https://env.example.co") << goodKey << "" << "https://env.example.co";
    // A variable that is set but blank still counts as given: neither the "missing" message nor
    // the address in the ini file may take its place.
    QTest::newRow("blank address is invalid, not missing") << env("   ") << goodKey << invalidUrl << "";
    QTest::newRow("placeholder address") << env("https://YOUR_PROJECT.example.co") << goodKey << invalidUrl << "";
    QTest::newRow("unexpanded address") << env("$(SUPABASE_URL)") << goodKey << invalidUrl << "";
    // QSettings reads an unquoted comma in an ini value as a list separator, which gives a string
    // list instead of one string.
    QTest::newRow("address that is not text") << ini("SUPABASE_URL=https://a.example.co, https://b.example.co") << goodKey
                                              << missingUrl << "";
    QTest::newRow("address that is no URL") << env("not an address") << goodKey
                                            << "Invalid SUPABASE_URL URL in tessivane.ini" << "";
    // Tokens travel in the clear over plain http: only to this machine.
    const QString insecureUrl = QStringLiteral(
        "Insecure SUPABASE_URL in tessivane.ini: use an https address (plain http only for this computer)");
    QTest::newRow("plain http to a remote host") << env("http://project.example.co") << goodKey << insecureUrl << "";
    QTest::newRow("plain http to a remote address") << env("http://192.168.1.20:54321") << goodKey << insecureUrl << "";
    // A mere test for the prefix "127." would let this host through.
    QTest::newRow("plain http to a host named like loopback")
        << env("http://127.0.0.1.example.co") << goodKey << insecureUrl << "";
    QTest::newRow("plain http to localhost as a subdomain")
        << env("http://localhost.example.co") << goodKey << insecureUrl << "";
    QTest::newRow("another scheme") << env("ftp://project.example.co") << goodKey << insecureUrl << "";
    // QUrl lower-cases scheme and host when it parses, so the scheme has to be judged after
    // parsing, not on the raw text.
    QTest::newRow("https in capitals") << env("HTTPS://Project.Example.co") << goodKey << ""
                                       << "https://project.example.co";
    QTest::newRow("plain http to localhost") << env("http://localhost:54321") << goodKey << ""
                                             << "http://localhost:54321";
    QTest::newRow("plain http to a 127/8 address") << env("http://127.0.0.2:54321") << goodKey << ""
                                                   << "http://127.0.0.2:54321";
    // The brackets belong to the URL syntax; QUrl::host() returns the address without them.
    QTest::newRow("plain http to ::1") << env("http://[::1]:54321") << goodKey << "" << "http://[::1]:54321";
    QTest::newRow("key missing") << env("https://project.example.co") << Source{}
                                 << "Missing SUPABASE_ANON_KEY in tessivane.ini" << "";
    // The placeholder has to be found anywhere in the key, not only at its start.
    QTest::newRow("key with a placeholder after other text")
        << env("https://project.example.co") << env("abcYOUR_KEY") << invalidKey << "";
    QTest::newRow("key with an unexpanded variable") << env("https://project.example.co") << env("x$(KEY)") << invalidKey
                                                     << "";
    // Both values are bad here, which pins the order: the address is judged before the key.
    QTest::newRow("unparsable address is reported before a bad key")
        << env("not an address") << env("YOUR_KEY") << "Invalid SUPABASE_URL URL in tessivane.ini" << "";
}

void TestBackendConfiguration::configurationErrors()
{
    QFETCH(Source, url);
    QFETCH(Source, key);
    QFETCH(QString, error);
    QFETCH(QString, projectUrl);

    QTemporaryDir resources;
    QFile file(resources.filePath(QStringLiteral("tessivane.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray lines;
    // The ini file always holds other values the environment must win over.
    if (url.kind == Source::Environment)
        lines += "SUPABASE_URL=https://ignored.example.co\n";
    for (const Source &source : {url, key}) {
        if (source.kind == Source::Ini)
            lines += source.value + '\n';
    }
    file.write(lines);
    file.close();
    qputenv("TESSIVANE_RESOURCES", resources.path().toUtf8());
    // Values from the developer's own environment would otherwise fill in for rows that leave a
    // source unset.
    qunsetenv(Settings::kSupabaseUrl);
    qunsetenv(Settings::kSupabaseAnonKey);
    if (url.kind == Source::Environment)
        qputenv(Settings::kSupabaseUrl, url.value);
    if (key.kind == Source::Environment)
        qputenv(Settings::kSupabaseAnonKey, key.value);

    const auto configuration = BackendConfiguration::load();
    // Cleared before the checks, because a failing QVERIFY or QCOMPARE returns from the function
    // at once.
    qunsetenv(Settings::kSupabaseUrl);
    qunsetenv(Settings::kSupabaseAnonKey);
    qunsetenv("TESSIVANE_RESOURCES");

    if (!error.isEmpty()) {
        QVERIFY(!configuration);
        QCOMPARE(configuration.error().description(), error);
        return;
    }
    // The condition inside the message keeps error() from being called on a result that holds a
    // value.
    QVERIFY2(configuration, qPrintable(configuration ? QString() : configuration.error().description()));
    QCOMPARE(configuration->projectUrl, QUrl(projectUrl));
    QCOMPARE(configuration->publicKey, QStringLiteral("anon-public-key"));
    QCOMPARE(configuration->authRedirectUrl, QUrl(QStringLiteral("tessivane://auth-callback")));
    QCOMPARE(configuration->keychainService, QStringLiteral("com.korrimbale.tessivane"));
}

void TestBackendConfiguration::versionComesFromTheBuild()
{
    // The folder stays empty, so no ini file can supply a version and the compiled-in one must
    // show.
    QTemporaryDir resources;
    qputenv("TESSIVANE_RESOURCES", resources.path().toUtf8());
    qunsetenv(Settings::kAppVersion);
    QCOMPARE(BundleSettings::appVersion(), QStringLiteral(TESSIVANE_PROJECT_VERSION));
    // The second call must see the new value, so the version can't be cached from the first.
    qputenv(Settings::kAppVersion, "9.9.9");
    QCOMPARE(BundleSettings::appVersion(), QStringLiteral("9.9.9"));
    qunsetenv(Settings::kAppVersion);
    qunsetenv("TESSIVANE_RESOURCES");
}

QTEST_MAIN(TestBackendConfiguration)
#include "tst_BackendConfiguration.moc"
