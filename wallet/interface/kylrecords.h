#ifndef KYLRECORDS_H
#define KYLRECORDS_H

#include <QList>
#include <QMetaType>
#include <QString>

// Records the wallet plug-in hands to the main program by value.

// One wallet log entry: level 0 information, 1 warning, 2 error.
struct LogEntry
{
    int level = 0;
    QString text;

    LogEntry() = default;
    LogEntry(int level, const QString& text) : level(level), text(text) {}
    // 8-bit texts are UTF-8, the process-wide 8-bit conversion.
    LogEntry(int level, const char* text) : level(level), text(QString::fromUtf8(text)) {}
};

// One wallet account; amounts in kopecks.
struct Account
{
    int id = 0;
    QString bank;
    QString number;
    bool general = false;
    bool disabled = false;
    int available = 0;
    int processing = 0;
    int wait = 0;
    int turnoverDay = 0;
    int turnoverMonth = 0;
};

// One payment template of a wallet customer.
struct Memo
{
    int id = 0;
    int provider = 0;
    QString paydata;
    QString comment;

    Memo() = default;
    Memo(int id, int provider, const QString& paydata, const QString& comment)
        : id(id), provider(provider), paydata(paydata), comment(comment)
    {
    }
};

// The wallet session as the wallet server returns it on sign-in. The main
// window keeps the current one; -1 in `error` means no session.
struct AuthResponse
{
    int error = -1;
    int authKind = 0;  // 1 fingerprint, 2 login and password
    QString login;
    QString password;
    QString sid;
    QString agree;
    QString personalized;
    QString name;
    QString patronymic;
    QString surname;
    bool moderated = false;
    bool useauthtpin = false;
    bool usefintpin = false;
    bool hasfintemplate = false;
    int pincount = -1;
    QString lockdate;
    int maxBalance = 0;
    int maxRefill = 0;
    int maxPayment = 0;
    int maxTurnoverDay = 0;
    int maxTurnoverMonth = 0;
    QList<Account> accounts;
    QList<Memo> memos;
};

Q_DECLARE_METATYPE(LogEntry)
Q_DECLARE_METATYPE(Account)
Q_DECLARE_METATYPE(Memo)
Q_DECLARE_METATYPE(AuthResponse)

#endif // KYLRECORDS_H
