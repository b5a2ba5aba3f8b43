#ifndef KEYUPLOADREPLY_H
#define KEYUPLOADREPLY_H

#include <QByteArray>
#include <QString>

// What the processing server said to the agent key upload, read from the raw
// reply body (KOI8-R XML whose document element holds "error", "text",
// "local_id" and "collection_local_id").
struct KeyUploadReply
{
    // The server took the key: "error" reads "0" and the ids are numbers.
    bool accepted = false;
    // The last payment and encashment ids the server knows for this point;
    // meaningful only when accepted.
    int lastPaymentId = 0;
    int lastEncashmentId = 0;
    // What the operator is told (an error when refused, an information when
    // accepted) and, when refused, the log line (level 2); empty when none.
    QString notice;
    QString logText;

    static const QString kAccepted;
    static const QString kNoReply;
    static const QString kNotUploaded;  // %1 what failed on the way (NetworkFailure)
    static const QString kNotXml;
    static const QString kNoDocument;
    static const QString kRefused;      // %1 the server's text
    static const QString kBadIds;

    static KeyUploadReply Read(const QByteArray& body);
};

#endif // KEYUPLOADREPLY_H
