#ifndef KEYUPLOADREPLY_H
#define KEYUPLOADREPLY_H

#include <QByteArray>
#include <QString>

#include "common/answermeaning.h"

// What the agent key upload's answer means for the key pair it sent: the one
// judge of this road, in the shared form of such judges
// (common/answermeaning.h). The answer is the raw reply body (KOI8-R XML
// whose document element holds "error", "text", "local_id" and
// "collection_local_id").
//
// Default deny, as on every road that changes something:
//   Done     the server registered the key: one "error" that reads "0"
//            (blanks around it allowed) and the ids it gives each named
//            once in plain digits (they steer the next local ids: any
//            other form, a sign or a second element, is no id);
//   Refused  nothing registered: one "error" in plain digits other than 0 (the
//            server's documentation names one code of success and says every
//            other code loads no key), or the upload never left (no
//            connection made, its bytes not handed over);
//   Unknown  the key may have been registered: the upload left and no answer
//            came, or the answer cannot be read (not a document, no "error" or
//            more than one, a code not in plain digits), or it says "0" with
//            ids that cannot be read. Its private half must then be kept.
struct KeyUploadReply
{
    AnswerMeaning::Meaning meaning = AnswerMeaning::Meaning::Unknown;
    bool Done() const { return meaning == AnswerMeaning::Meaning::Done; }
    // The last payment and encashment ids the server knows for this point;
    // meaningful only when done.
    int lastPaymentId = 0;
    int lastEncashmentId = 0;
    // What the operator is told, at which level (an information when done,
    // a warning when unknown, an error when refused), and the log line
    // (level 2); empty when none.
    QString notice;
    int level = 1;
    QString logText;

    static const QString kAccepted;
    // The upload never left: %1 what failed on the way (NetworkFailure).
    static const QString kNotUploaded;
    // Refused: %1 the server's text.
    static const QString kRefused;
    // Unknown: %1 why (one of the reasons below, or what failed on the way).
    static const QString kUnknown;
    static const QString kNoReply;
    static const QString kNotXml;
    static const QString kNoDocument;
    static const QString kNoCode;
    static const QString kBadIds;

    // An answer's body as it came.
    static KeyUploadReply Read(const QByteArray& body);
    // The reply as it ended: whether the upload may have reached the server
    // (RequestRoads::MayHaveArrived), what failed on the way (empty when
    // nothing did) and the body read from it.
    static KeyUploadReply Judge(bool arrived, const QString& failure, const QByteArray& body);
};

#endif // KEYUPLOADREPLY_H
