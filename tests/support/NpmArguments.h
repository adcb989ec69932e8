#pragma once

#include <QString>
#include <QStringList>

namespace tessivane::test {

// The arguments a stand-in npm wrote to `file`, one a line, with the staging
// prefix beside the runtime that each install makes afresh written "<staging>".
// Empty when npm never ran.
QStringList stagedArguments(const QString &file);

} // namespace tessivane::test
