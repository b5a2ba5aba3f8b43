// The import readers' worst accepted inputs.

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include "hostile.h"
#include "paymentsimport.h"

namespace hostile {

void AddImportReaders()
{
    // The payments import file: as many lines as allowed, every one kept (a
    // kept line costs more than a skipped one), ASCII details (one byte of the
    // file is two of the decoded text), the whole just under the size cap.
    Add("import", [](const TimedRun& time, QString* error) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("worst.csv"));
        {
            const int lines = PaymentsImportReader::kMaxLines;
            const qint64 perLine = PaymentsImportReader::kMaxFileSize / lines;
            QByteArray bytes;
            bytes.reserve(PaymentsImportReader::kMaxFileSize);
            for (int i = 0; i < lines; ++i) {
                QByteArray line = QByteArray::number(i + 1) + ";501;";
                const QByteArray tail = ";100.50\n";
                line += QByteArray(perLine - line.size() - tail.size(), '7');
                line += tail;
                bytes += line;
            }
            QFile file(path);
            if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
                *error = QStringLiteral("cannot write %1").arg(path);
                return false;
            }
        }
        PaymentsImportReader::Result result;
        return time([&] {
                   result = PaymentsImportReader::ReadFile(path, QStringLiteral("UTF-8"), QStringLiteral(";"));
                   return result.failure.isEmpty() && result.entries.size() == PaymentsImportReader::kMaxLines;
               })
               || (*error = result.failure.isEmpty()
                                ? QStringLiteral("%1 lines read").arg(result.entries.size())
                                : result.failure,
                   false);
    });
}

} // namespace hostile
