// The installer readers' worst accepted inputs: the licence RTF (read and put
// into the licence box's document), the engine's formatter and its condition
// evaluator (through the engine's C interface, as the installer calls them).

#include "hostile.h"

#include <QTextDocument>

#include <msiquery.h>

#include "rtfdocument.h"
#include "rtfreader.h"
#include "testpackage.h"
#include "testsandbox.h"

namespace hostile {
namespace {

std::u16string Wide(const QString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

// Just inside every limit of the reader: the bytes cap, the paragraph cap and
// the run cap, the groups at the depth cap.
QByteArray WorstLicence(const RtfLimits& limits)
{
    QByteArray rtf = "{\\rtf1\\ansi ";
    rtf += QByteArray("{").repeated(limits.maxDepth - 1) + "deep" + QByteArray("}").repeated(limits.maxDepth - 1);
    const int runsPerParagraph = limits.maxRuns / limits.maxParagraphs;
    const QByteArray paragraph = QByteArray("\\b x\\b0 y").repeated(runsPerParagraph / 2) + "\\par ";
    rtf += paragraph.repeated(limits.maxParagraphs - 1);
    const qsizetype room = limits.maxBytes - rtf.size() - 16;
    rtf += QByteArray(room, 'w');  // one last paragraph of plain text fills the size cap
    rtf += "}";
    return rtf;
}

// The formatter's worst: a megabyte of text at the deepest nesting it accepts,
// with a field reference inside so every level is formatted.
QString WorstTemplate()
{
    const int depth = 100;
    return QString(depth - 1, QLatin1Char('{')) + QStringLiteral("{[1]") + QString(1 << 20, QLatin1Char('t'))
           + QString(depth, QLatin1Char('}'));
}

// The evaluator's worst: the deepest accepted parentheses round a megabyte of
// OR terms.
QString WorstCondition()
{
    const int depth = 100;
    QString terms = QStringLiteral("VersionNT");
    terms += QStringLiteral(" OR NOSUCH").repeated((1 << 20) / 10);
    return QString(depth, QLatin1Char('(')) + terms + QString(depth, QLatin1Char(')'));
}

} // namespace

void AddInstallerReaders()
{
    Add("rtf", [](const TimedRun& time, QString* error) {
        const QByteArray rtf = WorstLicence(RtfLimits());
        QString refused;
        const bool ok = time([&] {
            const RtfText text = ReadRtf(rtf);
            if (!text.error.isEmpty()) {
                refused = text.error;
                return false;
            }
            QTextDocument document;
            FillTextDocument(text, &document);
            return document.blockCount() == text.paragraphs.size();
        });
        return ok || (*error = QStringLiteral("licence refused: %1").arg(refused), false);
    });

    Add("formatter", [](const TimedRun& time, QString* error) {
        const std::u16string templ = Wide(WorstTemplate());
        const MSIHANDLE record = MsiCreateRecord(1);
        MsiRecordSetStringW(record, 0, templ.c_str());
        MsiRecordSetStringW(record, 1, u"field");
        std::vector<char16_t> buffer(templ.size() + 16);
        const bool ok = time([&] {
            DWORD length = DWORD(buffer.size());
            return MsiFormatRecordW(0, record, buffer.data(), &length) == 0;
        });
        MsiCloseHandle(record);
        return ok || (*error = QStringLiteral("template refused"), false);
    });

    Add("condition", [](const TimedRun& time, QString* error) {
        TestSandbox sandbox;
        const QString path = sandbox.packagePath(QStringLiteral("p.msi"));
        if (!TestPackage::standard().build(path, error))
            return false;
        MSIHANDLE package = 0;
        if (MsiOpenPackageW(Wide(path).c_str(), &package) != 0) {
            *error = QStringLiteral("package not opened");
            return false;
        }
        const std::u16string condition = Wide(WorstCondition());
        const bool ok = time([&] { return MsiEvaluateConditionW(package, condition.c_str()) == MSICONDITION_TRUE; });
        MsiCloseHandle(package);
        return ok || (*error = QStringLiteral("condition refused"), false);
    });
}

} // namespace hostile
