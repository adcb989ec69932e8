#pragma once

#include <QStandardItemModel>

namespace tessivane::test {

// A console log as the dashboard hands it to the console: one row per line with
// the roles "line" and "number" (1-based), rows appended as lines arrive.
class ConsoleLineFixture final : public QStandardItemModel {
public:
    enum Role { LineRole = Qt::UserRole + 1, NumberRole };

    QHash<int, QByteArray> roleNames() const override { return {{LineRole, "line"}, {NumberRole, "number"}}; }

    void append(const QString &line)
    {
        auto *item = new QStandardItem;
        item->setData(line, LineRole);
        item->setData(rowCount() + 1, NumberRole);
        appendRow(item);
    }
    void appendAll(const QStringList &lines)
    {
        for (const QString &line : lines)
            append(line);
    }
};

} // namespace tessivane::test
