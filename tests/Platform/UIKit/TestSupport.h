#pragma once
// Runs the main loop until the kit's "later turn" work and deferred
// deletions are done.

#include <QCoreApplication>
#include <QEvent>
#include <QString>
#include <QStringList>

#include <ostream>

inline void pump(int turns = 4) {
    for (int i = 0; i < turns; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }
