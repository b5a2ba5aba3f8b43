#include "keyuploadreply.h"

#include <QDomDocument>
#include <QDomElement>
#include <QTextCodec>

#include "common/replylimits.h"

const QString KeyUploadReply::kAccepted = QStringLiteral("Публичный ключ успешно загружен на сервер");
const QString KeyUploadReply::kNotUploaded = QStringLiteral("Публичный ключ не загружен: %1");
const QString KeyUploadReply::kNoReply = QStringLiteral("Публичный ключ не загружен, сервер не вернул ответ");
const QString KeyUploadReply::kNotXml =
    QStringLiteral("Публичный ключ не загружен, ошибка при разборе ответа сервера");
const QString KeyUploadReply::kNoDocument = QStringLiteral("Публичный ключ не загружен, некорректный ответ сервера");
const QString KeyUploadReply::kRefused = QStringLiteral("Публичный ключ не загружен, сервер вернул ошибку: %1");
const QString KeyUploadReply::kBadIds =
    QStringLiteral("Публичный ключ не загружен, некорректный ID последнего платежа либо инкассации");

namespace {

QString ChildText(const QDomElement& root, const char* name)
{
    return root.firstChildElement(QLatin1String(name)).text();
}

// A decimal integer, blanks around it allowed.
bool ToId(const QString& text, int* value)
{
    bool ok = false;
    const int number = text.trimmed().toInt(&ok, 10);
    *value = ok ? number : 0;
    return ok;
}

} // namespace

KeyUploadReply KeyUploadReply::Read(const QByteArray& body)
{
    KeyUploadReply reply;
    QTextCodec* codec = QTextCodec::codecForName("KOI8-R");
    const QString text = codec ? codec->toUnicode(body) : QString::fromLatin1(body);
    if (text.isEmpty()) {
        reply.notice = kNoReply;
        return reply;
    }

    QDomDocument document;
    QString parseError;
    if (!BoundedXml::ReadDocument(text, ReplyLimits::Single(), &document, &parseError)) {
        reply.notice = kNotXml;
        reply.logText = QStringLiteral("Error while parsing load key response: %1").arg(parseError);
        return reply;
    }
    const QDomElement root = document.documentElement();
    if (root.isNull()) {
        reply.notice = kNoDocument;
        reply.logText = QStringLiteral("Error while sending key to server, invalid server response: %1").arg(text);
        return reply;
    }

    const QString error = ChildText(root, "error");
    const QString message = ChildText(root, "text");
    if (root.firstChildElement(QStringLiteral("error")).isNull() || error.trimmed() != QLatin1String("0")) {
        reply.notice = kRefused.arg(message);
        reply.logText = QStringLiteral("Error while sending key to server, server returned error code: %1. Message: %2")
                            .arg(error, message);
        return reply;
    }

    int paymentId = 0;
    const bool paymentOk = ToId(ChildText(root, "local_id"), &paymentId);
    int encashmentId = 0;
    bool encashmentOk = true;
    const QDomElement collection = root.firstChildElement(QStringLiteral("collection_local_id"));
    if (!collection.isNull())
        encashmentOk = ToId(collection.text(), &encashmentId);
    if (!paymentOk || !encashmentOk) {
        reply.notice = kBadIds;
        reply.logText = QStringLiteral("Error while sending key to server, invalid last payment ID: %1").arg(paymentId);
        return reply;
    }

    reply.accepted = true;
    reply.lastPaymentId = paymentId;
    reply.lastEncashmentId = encashmentId;
    reply.notice = kAccepted;
    return reply;
}
