#ifndef KYLDATABASE_H
#define KYLDATABASE_H

#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

// The wallet's encrypted services database: one SQLCipher file, one
// connection (named "kyl"), owned by the thread that opened it. Every outcome
// is handed to the reporter as (level, text); the owner keeps it as its last
// result and writes it to the wallet log.
class KylDatabase : public QObject
{
    Q_OBJECT

public:
    using Reporter = std::function<void(int level, const QString& text)>;

    explicit KylDatabase(Reporter reporter, QObject* parent = nullptr);
    ~KylDatabase() override;

    // Opens the file at `path`, or creates it with the structure script
    // ":/rc/kyl.sql" when it is missing. The key (never logged) is applied
    // as the connection's first statement; a key the driver refuses fails the
    // open. A creation is one transaction: when it fails no file is left.
    bool Open(const QString& path, const QString& key);
    void Close();
    bool IsOpen() const;

    // The connection's Qt name ("kyl" for the first store of the process).
    QString ConnectionName() const { return connectionName; }

    // The structure script a new file is built from (tests point it elsewhere).
    void SetStructureScript(const QString& path) { structureScript = path; }

    // Splits a script at every ';' and drops the blank pieces; the others are
    // kept unchanged (untrimmed).
    static QStringList SplitScript(const QString& script);

private:
    void Report(int level, const QString& text) const;
    bool ApplyKey(const QString& key);
    bool CreateStructure(QString* error);
    void DropConnection();

    Reporter reporter;
    QString connectionName;
    QString structureScript = QStringLiteral(":/rc/kyl.sql");
    QSqlDatabase db;
};

#endif // KYLDATABASE_H
