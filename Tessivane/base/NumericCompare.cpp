/*
 * Walks two strings with one index each. Where both stand on an ASCII digit, the two whole runs
 * are compared as numbers; elsewhere single UTF-16 units decide.
 */
#include "Tessivane/base/NumericCompare.h"

namespace tessivane {

int compareNumeric(const QString &a, const QString &b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit() && a[i].unicode() < 128 && b[j].unicode() < 128) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < a.size() && a[ei].unicode() >= '0' && a[ei].unicode() <= '9')
                ++ei;
            while (ej < b.size() && b[ej].unicode() >= '0' && b[ej].unicode() <= '9')
                ++ej;
            QStringView da = QStringView(a).sliced(i, ei - i);
            QStringView db = QStringView(b).sliced(j, ej - j);
            // With leading zeros gone, the longer run is the larger number and nothing can
            // overflow: "007" against "12" becomes "7" against "12", one digit against two, so -1.
            // "007" and "7" tie here and the walk goes on.
            while (da.size() > 1 && da.front() == u'0')
                da = da.sliced(1);
            while (db.size() > 1 && db.front() == u'0')
                db = db.sliced(1);
            if (da.size() != db.size())
                return da.size() < db.size() ? -1 : 1;
            if (const int c = da.compare(db); c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace tessivane
