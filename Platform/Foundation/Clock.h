#pragma once
// Clocks as the system reads them: wall time in seconds since 1970 (stored
// in records) and system uptime (monotonic, for every duration and
// throttle, unaffected by changes of the wall clock).

#include <QString>
#include <QtGlobal>

namespace fw {

// Seconds since 1970 with sub-second precision.
double TimeIntervalSince1970();
// Seconds since boot on a monotonic clock.
double SystemUptime();

// The platform's byte-count formatter in its file style: decimal units
// (1 KB = 1000 bytes), KB without decimals, MB with one, GB and above with
// two, trailing zeros dropped; "零 KB" for zero and "%1 字节" below 1 KB.
// Example: 1234567 -> "1.2 MB".
QString FormatByteCount(qint64 bytes);

}  // namespace fw
