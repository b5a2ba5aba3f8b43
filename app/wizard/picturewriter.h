#ifndef PICTUREWRITER_H
#define PICTUREWRITER_H

#include <QByteArray>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThreadPool>

#include <functional>

// Writes picture files off the window's thread. Each write replaces its file
// whole (ImageFiles::Replace: written beside it, flushed to disk, renamed
// into place), so a kill leaves the earlier picture or the new one, never a
// part. The writes run one at a time in the order they were asked for: two
// pictures for one file never overlap and the later one is what stays. The
// pictures waiting for the disk hold at most kWaitingBytes (a reply may be
// megabytes, thousands come at a first load): past that, Write waits for the
// writes before it, as a write on the caller's thread would.
class PictureWriter : public QObject
{
    Q_OBJECT

public:
    static constexpr int kWaitingBytes = 32 * 1024 * 1024;

    explicit PictureWriter(QObject* parent = nullptr);
    // Writes not started yet are dropped (the file stays as it was; a missing
    // picture is asked for again at the next start); the one running is
    // waited for. No outcome is told after this.
    ~PictureWriter() override;

    // Writes `body` as the file at `path`; `done` (may be empty) is told on
    // this object's thread whether the file now holds it.
    void Write(const QString& path, const QByteArray& body, std::function<void(bool)> done);

private:
    QThreadPool pool;
    QSemaphore waitingBytes{kWaitingBytes};
};

#endif // PICTUREWRITER_H
