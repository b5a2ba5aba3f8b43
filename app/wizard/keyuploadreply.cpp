#include "keyuploadreply.h"

#include <QDomDocument>
#include <QDomElement>
#include <QTextCodec>

#include <climits>

#include "common/replylimits.h"

const QString KeyUploadReply::kAccepted = QStringLiteral("Публичный ключ успешно загружен на сервер");
const QString KeyUploadReply::kNotUploaded = QStringLiteral("Публичный ключ не загружен: %1");
const QString KeyUploadReply::kRefused = QStringLiteral("Публичный ключ не загружен, сервер вернул ошибку: %1");
const QString KeyUploadReply::kUnknown = QStringLiteral("Неизвестно, зарегистрирован ли публичный ключ на сервере: %1");
const QString KeyUploadReply::kNoReply = QStringLiteral("сервер не вернул ответ");
const QString KeyUploadReply::kNotXml = QStringLiteral("ошибка при разборе ответа сервера");
const QString KeyUploadReply::kNoDocument = QStringLiteral("некорректный ответ сервера");
const QString KeyUploadReply::kNoCode = QStringLiteral("в ответе сервера нет кода результата");
const QString KeyUploadReply::kBadIds =
    QStringLiteral("сервер принял ключ, но вернул некорректный ID последнего платежа либо инкассации");

namespace {

using AnswerMeaning::Meaning;

QString ChildText(const QDomElement& root, const char* name)
{
    return root.firstChildElement(QLatin1String(name)).text();
}

// An id of the answer: one element of that name below the document element,
// its text plain decimal digits in their one form (no sign, no leading zero
// but in "0" itself, blanks around it allowed as around the code) that fit
// an int. Anything else is no id: an id steers the workstation's next local
// ids, so no other form is guessed at. `present` says whether the element is
// there at all.
bool ReadId(const QDomElement& root, const char* name, int* value, bool* present = nullptr)
{
    *value = 0;
    const QDomElement element = root.firstChildElement(QLatin1String(name));
    if (present)
        *present = !element.isNull();
    if (element.isNull() || !element.nextSiblingElement(QLatin1String(name)).isNull())
        return false;
    const QString text = element.text().trimmed();
    qint64 number = 0;
    if (!AnswerMeaning::PlainNumber(text, &number, 10) || number > INT_MAX || text != QString::number(number))
        return false;
    *value = int(number);
    return true;
}

KeyUploadReply Unknown(const QString& why, const QString& logText = QString())
{
    KeyUploadReply reply;
    reply.meaning = Meaning::Unknown;
    reply.level = 1;
    reply.notice = KeyUploadReply::kUnknown.arg(why);
    reply.logText = logText;
    return reply;
}

} // namespace

KeyUploadReply KeyUploadReply::Judge(bool arrived, const QString& failure, const QByteArray& body)
{
    if (!body.isEmpty())
        return Read(body);
    if (!arrived) {
        KeyUploadReply reply;
        reply.meaning = Meaning::Refused;
        reply.level = 2;
        reply.notice = kNotUploaded.arg(failure.isEmpty() ? QStringLiteral("запрос не был отправлен") : failure);
        reply.logText = QStringLiteral("Key upload did not reach the server, nothing was registered");
        return reply;
    }
    return Unknown(failure.isEmpty() ? kNoReply : failure,
                   QStringLiteral("Key upload was sent and no answer came: the key may have been registered"));
}

KeyUploadReply KeyUploadReply::Read(const QByteArray& body)
{
    QTextCodec* codec = QTextCodec::codecForName("KOI8-R");
    const QString text = codec ? codec->toUnicode(body) : QString::fromLatin1(body);
    if (text.isEmpty())
        return Unknown(kNoReply);

    QDomDocument document;
    QString parseError;
    if (!BoundedXml::ReadDocument(text, ReplyLimits::Single(), &document, &parseError))
        return Unknown(kNotXml, QStringLiteral("Error while parsing load key response: %1").arg(parseError));
    const QDomElement root = document.documentElement();
    if (root.isNull())
        return Unknown(kNoDocument,
                       QStringLiteral("Error while sending key to server, invalid server response: %1").arg(text));

    // The result code: one "error", plain digits once the blanks around it
    // are set aside, 0 written as the server writes it ("0"). Anything else
    // says nothing of what the server did.
    const QDomElement errorElement = root.firstChildElement(QStringLiteral("error"));
    const QString error = errorElement.text();
    const QString code = error.trimmed();
    const QString message = ChildText(root, "text");
    qint64 value = -1;
    if (errorElement.isNull() || !errorElement.nextSiblingElement(QStringLiteral("error")).isNull()
        || !AnswerMeaning::PlainNumber(code, &value, 9) || (value == 0 && code != QLatin1String("0")))
        return Unknown(kNoCode, QStringLiteral("Key upload answer carries no readable result code: [%1]. Message: %2")
                                    .arg(error, message));
    if (value != 0) {
        KeyUploadReply reply;
        reply.meaning = Meaning::Refused;
        reply.level = 2;
        reply.notice = kRefused.arg(message);
        reply.logText = QStringLiteral("Error while sending key to server, server returned error code: %1. Message: %2")
                            .arg(error, message);
        return reply;
    }

    // The last payment id once, the last collection id once or not at all.
    int paymentId = 0;
    const bool paymentOk = ReadId(root, "local_id", &paymentId);
    int encashmentId = 0;
    bool collectionGiven = false;
    const bool encashmentOk = ReadId(root, "collection_local_id", &encashmentId, &collectionGiven) || !collectionGiven;
    if (!paymentOk || !encashmentOk)
        return Unknown(kBadIds,
                       QStringLiteral("Error while sending key to server, invalid last payment ID: %1").arg(paymentId));

    KeyUploadReply reply;
    reply.meaning = Meaning::Done;
    reply.level = 0;
    reply.lastPaymentId = paymentId;
    reply.lastEncashmentId = encashmentId;
    reply.notice = kAccepted;
    return reply;
}
