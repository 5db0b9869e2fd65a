/*
 * Reads two system clocks as floating-point seconds and turns byte counts into short display text.
 * The two clocks count from different starting points, so their values must not be subtracted from
 * one another.
 */
#include "Platform/Foundation/Clock.h"

#include <time.h>

#include <cmath>
#include <cstdlib>

namespace fw {

double TimeIntervalSince1970() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double SystemUptime() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

QString FormatByteCount(qint64 bytes) {
    if (bytes == 0) return QStringLiteral("零 KB");
    const bool negative = bytes < 0;
    // Taking the magnitude as a double keeps the lowest qint64 from overflowing, which negating it
    // as an integer would do.
    const double magnitude = std::fabs(double(bytes));
    const QString sign = negative ? QStringLiteral("-") : QString();
    if (magnitude < 1000) return QStringLiteral("%1%2 字节").arg(sign).arg(qint64(magnitude));
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    int unit = 0;
    double value = magnitude / 1000.0;
    for (;;) {
        // Round first: 999999 bytes is "1 MB", not "1000 KB".
        const double scale = std::pow(10.0, decimals[unit]);
        const double rounded = std::round(value * scale) / scale;
        if (rounded < 1000.0 || unit == 5) {
            QString text = QString::number(rounded, 'f', decimals[unit]);
            // The check for a point protects whole numbers: without it "100" KB would lose its
            // zeros and read "1".
            if (text.contains(u'.')) {
                while (text.endsWith(u'0')) text.chop(1);
                if (text.endsWith(u'.')) text.chop(1);
            }
            return QStringLiteral("%1%2 %3").arg(sign, text, QString::fromLatin1(units[unit]));
        }
        // Divides the unrounded value, so rounding errors do not add up: 1234567 is tried as 1235
        // KB, then 1.234567 rounds to 1.2 MB.
        value /= 1000.0;
        ++unit;
    }
}

}  // namespace fw
