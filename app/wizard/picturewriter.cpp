#include "picturewriter.h"

#include "imagefiles.h"

PictureWriter::PictureWriter(QObject* parent) : QObject(parent)
{
    pool.setMaxThreadCount(1);
    // An idle worker thread goes after a while; the next write starts one.
    pool.setExpiryTimeout(30000);
}

PictureWriter::~PictureWriter()
{
    pool.clear();
    pool.waitForDone();
}

void PictureWriter::Write(const QString& path, const QByteArray& body, std::function<void(bool)> done)
{
    const int held = int(qMin<qsizetype>(body.size(), kWaitingBytes));
    waitingBytes.acquire(held);
    // The task holds its own copies; it reaches this object only by an
    // event, which is dropped with the object (the destructor waits for the
    // running task, so none posts to a freed object).
    pool.start([this, path, body, held, done = std::move(done)]() mutable {
        const bool written = ImageFiles::Replace(path, body);
        waitingBytes.release(held);
        if (done)
            QMetaObject::invokeMethod(
                this, [written, done = std::move(done)]() { done(written); }, Qt::QueuedConnection);
    });
}

#include "moc_picturewriter.cpp"
