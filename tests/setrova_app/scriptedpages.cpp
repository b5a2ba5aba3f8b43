/*
 * Answers each installer page from a script instead of showing it, and records what the page was
 * given. Every page method passes a page name, its caption and a detail text to Answer, which
 * appends them to three lists in step and returns the scripted result. The constructor puts the
 * object in place as the page runner and keeps the one it replaced, and the destructor puts that
 * one back. Nested instances must therefore end in the reverse order they began.
 */
#include "scriptedpages.h"

#include "services.h"

ScriptedPages::ScriptedPages()
    : m_previous(SetPageRunner(this))
{
}

ScriptedPages::~ScriptedPages()
{
    SetPageRunner(m_previous);
}

// Index i of shown, captions and details always describes the same page, and a detail line begins
// with the page name, e.g. "Maintenance hide=0 removeOnly=0". A page with no entry in results
// answers IDOK.
int ScriptedPages::Answer(const QString& page, const QString& caption, const QString& detail)
{
    shown.append(page);
    captions.append(caption);
    details.append(page + QLatin1Char(' ') + detail);
    return results.value(page, winplat::IDOK);
}

int ScriptedPages::SimpleInstallWelcome(const QString& caption, const QString& productName)
{
    return Answer(QStringLiteral("Welcome"), caption, productName);
}

int ScriptedPages::LicenseAgreement(const QString& caption, const QByteArray& licence)
{
    return Answer(QStringLiteral("License"), caption, QString::fromLatin1(licence));
}

// The scripted setup type is written out before the page is noted, so the flow sees it whatever
// result the page returns.
int ScriptedPages::SetupType(const QString& caption, int* type)
{
    *type = setupType;
    return Answer(QStringLiteral("SetupType"), caption, QString::number(setupType));
}

int ScriptedPages::CustomProduct(const QString& caption, InstallerSession&, int flag)
{
    return Answer(QStringLiteral("Custom"), caption, QString::number(flag));
}

int ScriptedPages::UpdateProduct(const QString& caption, const QString& installedVersion, const QString& newVersion)
{
    return Answer(QStringLiteral("Update"), caption, installedVersion + QStringLiteral(" -> ") + newVersion);
}

int ScriptedPages::Maintenance(const QString& caption, bool hideAddRemove, bool removeOnly, int* choice)
{
    *choice = maintenanceChoice;
    return Answer(QStringLiteral("Maintenance"), caption,
                  QStringLiteral("hide=%1 removeOnly=%2").arg(int(hideAddRemove)).arg(int(removeOnly)));
}

int ScriptedPages::FilesInUse(const QString& caption, const QStringList& fields)
{
    filesInUseFields = fields;
    return Answer(QStringLiteral("FilesInUse"), caption, fields.join(QLatin1Char('|')));
}

// The finish values are kept in their own fields as well as in the detail line; with an empty name
// and text the line reads "Finish outcome=2 mode=1 name= text=", as after a cancelled extraction.
int ScriptedPages::Finish(const QString& caption, const QString& productName, int mode, int outcome,
                          const QString& finalText)
{
    finishOutcome = outcome;
    finishMode = mode;
    finishName = productName;
    finishText = finalText;
    return Answer(QStringLiteral("Finish"), caption,
                  QStringLiteral("outcome=%1 mode=%2 name=%3 text=%4").arg(outcome).arg(mode).arg(productName,
                                                                                                 finalText));
}
