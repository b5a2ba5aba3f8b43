#ifndef FIRSTRUNPROGRESS_H
#define FIRSTRUNPROGRESS_H

#include <QString>

// What a first run has done so far, kept in the first-run marker file of the
// data folder (written whole each time), so that a run cut short by a kill
// resumes at the first step not done instead of registering a new key for a
// point the server already holds one for.
struct FirstRunProgress
{
    // The server accepted the agent key: for this point, login and group.
    bool keysRegistered = false;
    int group = 0;
    QString point;
    QString login;
    // The first dictionaries load was stored and the configuration saved.
    bool dictionariesLoaded = false;

    // Nothing done for a missing, empty or unreadable file.
    static FirstRunProgress Load(const QString& path);
    bool Save(const QString& path, QString* error = nullptr) const;
};

#endif // FIRSTRUNPROGRESS_H
