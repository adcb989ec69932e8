/*
 * Turns a recorded argument file into a list that compares equal from run to run.
 */
#include "NpmArguments.h"

#include "Tessivane/base/Paths.h"

#include <QFile>

namespace tessivane::test {

QStringList stagedArguments(const QString &file)
{
    QFile args(file);
    if (!args.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments = QString::fromUtf8(args.readAll()).split(u'\n', Qt::SkipEmptyParts);
    for (QString &argument : arguments) {
        // The whole argument is replaced, so whatever follows the prefix is dropped too.
        if (argument.startsWith(Paths::toolsDir() + QStringLiteral("/npm-staging-")))
            argument = QStringLiteral("<staging>");
    }
    return arguments;
}

} // namespace tessivane::test
