/*
 * Turns a finished reply into one Russian sentence that names the server as host:port and the kind
 * of failure, or an empty string when nothing went wrong. The checks run in a fixed order: no
 * reply at all, then a reply refused for its size, then the network error code, then the HTTP
 * status, then a general fallback. The first check that matches gives the answer.
 */
#include "networkfailure.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "common/replycap.h"

namespace NetworkFailure {

QString Describe(const QNetworkReply* reply)
{
    if (!reply)
        return QStringLiteral("запрос не был отправлен");
    const QUrl url = reply->url();
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    const QString where = QStringLiteral("%1:%2").arg(url.host()).arg(url.port(defaultPort));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A valid status means the server sent at least a status line. This is how a reply cut short
    // is told apart from a server that never answered.
    const bool answered = status.isValid();
    // A reply stopped at its size bound ends as cancelled: say what it was.
    if (ReplyCap::Refused(reply))
        return QStringLiteral("ответ сервера %1 больше допустимого размера").arg(where);

    // A case either returns its own sentence or breaks out, so that the HTTP status and the
    // fallbacks below still get a say.
    switch (reply->error()) {
    case QNetworkReply::NoError:
        break;
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("нет соединения с сервером %1 (соединение отклонено)").arg(where);
    case QNetworkReply::HostNotFoundError:
        if (url.host().isEmpty())
            return QStringLiteral("адрес сервера указан неверно: \"%1\"").arg(url.toString());
        return QStringLiteral("сервер %1 не найден").arg(url.host());
    case QNetworkReply::TimeoutError:
    // Qt aborts a request whose transfer timeout expires with OperationCanceledError, so both
    // codes are read as no answer in time.
    case QNetworkReply::OperationCanceledError: {
        // The limit is named when the request carries it.
        const int limitMs = reply->request().transferTimeout();
        if (limitMs > 0)
            return QStringLiteral("сервер %1 не ответил за %2 с").arg(where).arg((limitMs + 999) / 1000);
        return QStringLiteral("сервер %1 не ответил за отведенное время").arg(where);
    }
    case QNetworkReply::RemoteHostClosedError:
        if (answered)
            return QStringLiteral("ответ сервера %1 оборван").arg(where);
        return QStringLiteral("сервер %1 закрыл соединение, не ответив").arg(where);
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("не удалось установить защищенное соединение с сервером %1").arg(where);
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolUnknownError:
        if (!url.isValid() || url.host().isEmpty())
            return QStringLiteral("адрес сервера указан неверно: \"%1\"").arg(url.toString());
        break;
    default:
        break;
    }
    // Any status outside 2xx is named, even alongside a network error. For example, 404 gives
    // "HTTP 404".
    if (answered && (status.toInt() < 200 || status.toInt() > 299))
        return QStringLiteral("сервер %1 ответил ошибкой HTTP %2").arg(where).arg(status.toInt());
    // No error and a 2xx status (or no status): the caller gets an empty string.
    if (reply->error() == QNetworkReply::NoError)
        return {};
    // An error after the status line arrived means the body broke off.
    if (answered)
        return QStringLiteral("ответ сервера %1 оборван").arg(where);
    // Qt's own text is English: the operator gets the failure's number, the log the text.
    return QStringLiteral("нет соединения с сервером %1 (ошибка сети %2)").arg(where).arg(int(reply->error()));
}

} // namespace NetworkFailure
