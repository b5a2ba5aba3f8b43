#ifndef LOCALIDMARK_H
#define LOCALIDMARK_H

#include <QMap>
#include <QString>

class ITavCore;

// The highest local id this workstation ever sent to the processing server,
// for each point it sent for: the file "kestrum.localids" beside the
// installation settings (the program's folder), out of the data folder. The
// server takes a payment once by its local id, so an id it may hold is never
// given again: a data folder restored from a backup (whose store's counter
// stands where it stood then), or made anew by a first run of the same
// point, cannot take the file back. The store's counter resumes past it at
// every start (Resume), and every batch of payments raises it before it
// leaves (Raise).
//
// The file is a JSON object, {"<point>": <id>, ...}, written whole,
// atomically and synced. One that cannot be read (not JSON, an id that is no
// whole number above 0, larger than kMaxBytes) is reported and counts for
// nothing; the next raise writes it anew.
class LocalIdMark
{
public:
    static const QString kFileName;  // "kestrum.localids"
    static constexpr qint64 kMaxBytes = 64 * 1024;

    // Beside the installation settings file; empty (nothing kept) when there
    // is none.
    static QString PathBeside(const QString& installSettingsPath);

    explicit LocalIdMark(const QString& path);
    QString Path() const { return path; }

    // The highest id kept for `point`: 0 when none is (no file, or no entry
    // for the point); -1, with why, when the file cannot be read.
    qint64 Highest(const QString& point, QString* error = nullptr) const;
    // Keeps `id` for `point` unless the file holds a higher one; on disk
    // when it returns true. False, with why, when it could not be written
    // (the file is as it was).
    bool Raise(const QString& point, qint64 id, QString* error = nullptr);

    // The start: the store's counter of local ids is moved past the highest
    // id kept for `point` when it stands below it (a data folder restored or
    // made anew). False when the mark or the counter cannot be read or the
    // counter cannot be set; `note` gets a line for the log whenever there is
    // something to say (the counter moved, or why it could not be).
    static bool Resume(ITavCore* core, const QString& path, const QString& point, QString* note);

private:
    bool Read(QMap<QString, qint64>* marks, QString* error) const;

    QString path;
};

#endif // LOCALIDMARK_H
