/*
 * Runs store_file_holder as a child process: Hold passes it the mode's word, the file and (except
 * for Lock) the key, then reads its first line. Only "held" counts as holding. Release closes the
 * child's input, which ends its wait so it lets go and exits. Hold and the destructor release any
 * earlier hold first.
 */
#include "storeholder.h"

namespace guitest {

StoreHolder::~StoreHolder()
{
    Release();
}

bool StoreHolder::Hold(Mode mode, const QString& file, const QString& key)
{
    Release();
    const QString name = mode == Write ? QStringLiteral("write") : mode == Read ? QStringLiteral("read")
                                                                                : QStringLiteral("lock");
    QStringList arguments{name, file};
    if (mode != Lock)
        arguments.append(key);
    process.start(QStringLiteral(STORE_FILE_HOLDER), arguments);
    if (!process.waitForStarted(20000)) {
        error = process.errorString();
        return false;
    }
    // A full line may come in several reads; if the holder ends silently, the wait fails and its
    // stderr becomes the error.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(30000)) {
            error = QStringLiteral("the holder said nothing: %1").arg(QString::fromLocal8Bit(process.readAllStandardError()));
            return false;
        }
    }
    const QByteArray said = process.readLine().trimmed();
    holding = said == "held";
    if (!holding)
        error = QString::fromLocal8Bit(process.readAllStandardError());
    return holding;
}

void StoreHolder::Release()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.closeWriteChannel();
    // Killed when closing its input has not ended it within 20 s.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    holding = false;
}

} // namespace guitest
