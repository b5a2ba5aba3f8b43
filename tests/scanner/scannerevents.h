/*
 * Collects a scanner's signals into a list of short texts, in the order they were emitted, so
 * tests can compare sequences. Every signal feeds one mutex-guarded append. All copies the list
 * under the lock, and Signals and Logs filter that copy.
 */
#pragma once

// Records what a scanner emits, in order, as short texts:
// "first", "another", "remove", "bitmap", "error", "identify:B64",
// "enroll:B64", "log:LEVEL:TEXT".

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include "halvaron.h"

class ScannerEvents
{
public:
    explicit ScannerEvents(Halvaron* scanner)
    {
        auto add = [this](const QString& text) {
            QMutexLocker lock(&m_mutex);
            m_events.append(text);
        };
        // Direct connections run each handler in the emitting thread at emit time, which is why
        // appends take the mutex. Using the scanner as context drops the connections when the
        // scanner is destroyed.
        const auto direct = Qt::DirectConnection;
        QObject::connect(scanner, &Halvaron::FirstFingerTouchRequested, scanner, [add] { add("first"); }, direct);
        QObject::connect(scanner, &Halvaron::AnotherFingerTouchRequested, scanner, [add] { add("another"); }, direct);
        QObject::connect(scanner, &Halvaron::RemoveFingerRequested, scanner, [add] { add("remove"); }, direct);
        QObject::connect(scanner, &Halvaron::FingerprintBitmapReceived, scanner, [add] { add("bitmap"); }, direct);
        QObject::connect(scanner, &Halvaron::ScanError, scanner, [add] { add("error"); }, direct);
        QObject::connect(scanner, &Halvaron::IdentifyTemplate, scanner,
                         [add](const QByteArray& t) { add("identify:" + QString::fromLatin1(t)); }, direct);
        QObject::connect(scanner, &Halvaron::EnrollTemplate, scanner,
                         [add](const QByteArray& t) { add("enroll:" + QString::fromLatin1(t)); }, direct);
        // An entry with level 2 and text "busy" becomes "log:2:busy".
        QObject::connect(scanner, &Halvaron::Log, scanner,
                         [add](const LogEntry& e) { add(QStringLiteral("log:%1:%2").arg(e.level).arg(e.text)); },
                         direct);
    }

    QStringList All() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    // Without log entries.
    QStringList Signals() const
    {
        QStringList out;
        // Filtering runs over the snapshot from All(), outside the lock.
        for (const QString& e : All())
            if (!e.startsWith(QLatin1String("log:")))
                out.append(e);
        return out;
    }
    QStringList Logs() const
    {
        QStringList out;
        for (const QString& e : All())
            if (e.startsWith(QLatin1String("log:")))
                out.append(e.mid(4));
        return out;
    }
    void Clear()
    {
        QMutexLocker lock(&m_mutex);
        m_events.clear();
    }

private:
    mutable QMutex m_mutex;
    QStringList m_events;
};
