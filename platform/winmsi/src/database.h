#ifndef WINMSI_DATABASE_H
#define WINMSI_DATABASE_H

#include "handles.h"
#include "record.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

typedef struct _LibmsiDatabase LibmsiDatabase;
typedef struct _LibmsiQuery LibmsiQuery;
typedef struct _GInputStream GInputStream;

namespace winmsi {

// A package's database opened read-only through libmsi.
class PackageDatabase : public HandleObject {
public:
    ~PackageDatabase() override;
    Kind kind() const override { return Database; }

    // nullptr with a reason when the file is not a package; *interrupted set
    // when the package's check could not be made to its end (its probe
    // killed or stopped from outside, its verdict lost): nothing is known of
    // the package then.
    static std::shared_ptr<PackageDatabase> open(const QString &path, QString *error, bool *interrupted = nullptr);

    bool hasTable(const QString &table) const;
    // Runs a query and returns all its rows. On failure *code is the
    // installer's code (1615 for a bad query or a missing table).
    bool select(const QString &sql, QList<Record> *rows, unsigned *code, QString *detail,
                const Record *params = nullptr) const;
    // select() on a table the package may leave out: a missing table gives
    // no rows and success.
    bool selectIfPresent(const QString &table, const QString &sql, QList<Record> *rows, unsigned *code,
                         QString *detail) const;
    // A stream of the package's storage ("cab1.cab") opened where it lies
    // in the package (seekable; its
    // bytes are read from the file as they are asked for, never held whole);
    // null when missing. The caller unrefs it.
    GInputStream *openStream(const QString &name) const;
    // The package code (the summary information's revision number, a GUID
    // every build of a package has of its own); empty when it has none.
    QString packageCode() const;

    LibmsiDatabase *raw() const { return db; }

private:
    PackageDatabase() = default;
    LibmsiDatabase *db = nullptr;
    QStringList tables; // names from _Tables, read once
};

// An open query (a view).
class PackageView : public HandleObject {
public:
    ~PackageView() override;
    Kind kind() const override { return View; }

    static std::shared_ptr<PackageView> open(std::shared_ptr<PackageDatabase> db, const QString &sql,
                                             unsigned *code, QString *detail);
    unsigned execute(const Record *params, QString *detail);
    // 0 with a row, 259 at the end, another code on failure.
    unsigned fetch(Record *row, QString *detail);
    void close();

private:
    PackageView() = default;
    std::shared_ptr<PackageDatabase> database;
    LibmsiQuery *query = nullptr;
    QString columnTypes; // one letter per column: s, i or v
    bool executed = false;
};

} // namespace winmsi

#endif
