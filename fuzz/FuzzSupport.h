#pragma once

// Shared by the fuzz targets and their replay build.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tessivane::fuzz {

// A broken invariant is a finding: say which and abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                                  \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            std::fprintf(stderr, "invariant failed at %s:%d: %s\n", __FILE__, __LINE__, #condition);          \
            std::abort();                                                                                      \
        }                                                                                                      \
    } while (false)

inline QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Runs `check` on the input read as UTF-8 and, when it has two bytes or more, as
// raw UTF-16 (which reaches unpaired surrogates UTF-8 decoding never yields).
template<typename Check>
void forEachTextReading(const std::uint8_t *data, std::size_t size, Check check)
{
    const QByteArray input = bytes(data, size);
    check(QString::fromUtf8(input));
    if (size >= 2)
        check(QString(reinterpret_cast<const QChar *>(input.constData()), input.size() / 2));
}

// One application object for the whole run: event loops and timers need it.
inline void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// HOME points at a private temporary folder for the whole run, made on first use.
// Paths reads HOME at each call, so every reader looks there.
inline QString privateHome()
{
    static QTemporaryDir *dir = [] {
        auto *made = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/tessivane-fuzz-XXXXXX"));
        if (!made->isValid())
            std::abort();
        qputenv("HOME", QFile::encodeName(made->path()));
        qunsetenv("XDG_CONFIG_HOME");
        // Anything that would reach the network goes nowhere.
        qputenv("TELEGRAM_API_URL", "http://127.0.0.1:9");
        std::atexit([] { delete dir; });
        return made;
    }();
    return dir->path();
}

// Splits the input at every line holding only `separator`; lets one input
// describe several files.
inline QList<QByteArray> splitParts(const QByteArray &input, const QByteArray &separator, qsizetype maxParts)
{
    QList<QByteArray> parts;
    const QByteArray marker = '\n' + separator + '\n';
    qsizetype from = 0;
    while (parts.size() + 1 < maxParts) {
        const qsizetype at = input.indexOf(marker, from);
        if (at < 0)
            break;
        parts.append(input.mid(from, at - from));
        from = at + marker.size();
    }
    parts.append(input.mid(from));
    return parts;
}

} // namespace tessivane::fuzz
