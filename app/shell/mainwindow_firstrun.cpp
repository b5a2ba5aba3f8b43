// Reply slots of the first-run wizard's requests: the key registration, the
// first dictionaries load, and the provider and news pictures (which the
// request queue's dictionary updates use as well).
#include "mainwindow.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QTimer>

#include "firstdictionaries.h"
#include "imagefiles.h"
#include "itavcore.h"
#include "keyuploadreply.h"
#include "networkfailure.h"
#include "common/requestroads.h"
#include "periodslices.h"
#include "picturewriter.h"

void MainWindow::OnKeySentToServer()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    // What failed on the way, and whether the upload may have reached the
    // server, are read before the reply is released.
    const QString failure = NetworkFailure::Describe(reply);
    const bool arrived = RequestRoads::MayHaveArrived(reply);
    const QByteArray body = core->ReadRawResponse(reply);
    // The road's one judge (keyuploadreply.h): only a refusal the server's
    // documentation gives, or an upload that never left, says no key was
    // registered; the page keeps the pair whenever it may have been.
    const KeyUploadReply outcome = KeyUploadReply::Judge(arrived, failure, body);
    if (outcome.Done()) {
        // The next local encashment and payment ids follow the server's.
        core->SetLastEncashmentID(outcome.lastEncashmentId);
        core->SetLastPaymentID(outcome.lastPaymentId);
    }
    lastResult = LogEntryContainer(outcome.level, outcome.notice);
    UserNotifyNeeded(lastResult);
    if (!outcome.logText.isEmpty())
        Log(2, outcome.logText);
    emit KeyUploadAnswered(int(outcome.meaning));
    emit RequestFinished(outcome.Done());
}

void MainWindow::OnDictionariesLoaded()
{
    Log(2, QStringLiteral("void MainWindow::OnDictionariesLoaded()"));
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    const QString failure = NetworkFailure::Describe(reply);
    const QString text = core->ReadResponse(reply);
    if (text.isEmpty()) {
        lastResult = LogEntryContainer(
            2, failure.isEmpty() ? QStringLiteral("Ошибка при обновлении справочников, сервер не вернул ответ")
                                 : QStringLiteral("Ошибка при обновлении справочников: %1").arg(failure));
        UserNotifyNeeded(lastResult);
        emit RequestFinished(false);
        return;
    }

    FirstDictionaries dictionaries;
    switch (dictionaries.ParseFrom(core, text)) {
    case FirstDictionaries::Parse::NoVersions:
        emit RequestFinished(false);
        lastResult = LogEntryContainer(
            2, QStringLiteral("Ошибка при получении версий справочников, дальнейшее обновление справочников невозможно"));
        UserNotifyNeeded(lastResult);
        return;
    case FirstDictionaries::Parse::NoProviders:
        emit RequestFinished(false);
        lastResult = LogEntryContainer(
            2,
            QStringLiteral("Ошибка при обновлении справочника провайдеров, дальнейшее обновление справочников невозможно"));
        UserNotifyNeeded(lastResult);
        return;
    case FirstDictionaries::Parse::Ok:
        break;
    }

    emit OnTaskStarted(dictionaries.OperationCount());
    const FirstDictionaries::Store stored = dictionaries.StoreInto(core, [this]() { emit OnOperationsPerformed(1); });
    if (stored == FirstDictionaries::Store::Failed) {
        // Nothing of the load is kept: the page may try again.
        Log(2, QStringLiteral("Error while storing dictionaries, nothing was stored"));
        emit RequestFinished(false);
        lastResult = LogEntryContainer(
            2, QStringLiteral("Ошибка при сохранении справочников, дальнейшее обновление справочников невозможно"));
        UserNotifyNeeded(lastResult);
        return;
    }
    if (stored == FirstDictionaries::Store::AlreadyStored)
        Log(1, QStringLiteral("Dictionaries are stored already, the reply was not stored again"));
    emit RequestFinished(true);

    emit InitOperationProgress(0, int(dictionaries.providers.size()));
    for (const Provider& provider : std::as_const(dictionaries.providers)) {
        if (provider.Deleted || provider.ImageVersion == 0) {
            emit UpdateOperationProgress(1);
            continue;
        }
        core->RequestImage(false, this, "1OnProviderImageLoaded()", provider.ProviderID);
    }
    for (const NewsArticle& article : std::as_const(dictionaries.news)) {
        if (article.ImageVersion > 0)
            core->RequestImage(true, this, "1OnNewsArticleImageLoaded()", article.ArticleID);
    }
}

void MainWindow::OnProviderImageLoaded()
{
    // Each picture asked for ends in one UpdateOperationProgress (stored) or
    // one PictureFailed with the reason it was not.
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    // What failed on the way is read before the reply is released.
    const QString failure = NetworkFailure::Describe(reply);
    if (!reply) {
        emit PictureFailed(failure);
        return;
    }
    // Saved under the id this workstation asked for, never under a name the
    // reply could choose.
    const QString id = ImageFiles::RequestedId(reply, false);
    const QByteArray body = core->ReadRawResponse(reply);
    if (id.isEmpty()) {
        Log(1, QStringLiteral("Image reply without a valid provider ID, not saved"));
        emit PictureFailed(QStringLiteral("в запросе логотипа нет номера провайдера"));
        return;
    }
    if (!failure.isEmpty()) {
        Log(1, QStringLiteral("Image for provider ID=%1 not loaded: %2").arg(id, failure));
        emit PictureFailed(failure);
        return;
    }
    Log(0, QStringLiteral("Image for provider ID=%1 loaded, trying to save").arg(id));
    const QString path = ImageFiles::PathFor(dataPath + QStringLiteral("/images/providers"), id);
    if (!ImageFiles::LooksLikePng(body)) {
        Log(1, QStringLiteral("Image for provider ID=%1 is not a PNG picture, not saved").arg(id));
        emit PictureFailed(QStringLiteral("сервер прислал вместо логотипа не изображение PNG"));
        return;
    }
    if (QFileInfo::exists(path))
        Log(0, QStringLiteral("Image for provider ID=%1 exists, trying to remove").arg(id));
    // Written off the window's thread (each write is flushed to disk, and
    // thousands of pictures come at a first load); the outcome is told when
    // the file is in place.
    pictureWriter->Write(path, body, [this, id, path](bool written) {
        if (!written) {
            Log(2, QStringLiteral("Image for provider ID=%1 was not written to %2").arg(id, path));
            emit PictureFailed(QStringLiteral("не удалось записать файл %1").arg(QDir::toNativeSeparators(path)));
            return;
        }
        Log(0, QStringLiteral("Image for provider ID=%1 successfuly saved").arg(id));
        // The grid and the tree take the new pictures at the refresh's
        // timeout, a burst of them at once.
        if (picturesRefresh) {
            picturesStored.insert(id.toInt());
            if (!picturesRefresh->isActive())
                picturesRefresh->start();
        }
        // The logos bar counts what was stored.
        emit UpdateOperationProgress(1);
    });
}

void MainWindow::RequestMissingProviderPictures()
{
    // From the next turn on: reading thousands of providers is a turn's work
    // of its own, and the sign-in's turn holds enough.
    RunNextTurn(this, [this]() {
        QList<int> ids;
        for (const Provider& provider : core->GetProviders()) {
            if (!provider.Deleted && provider.ImageVersion != 0)
                ids.append(provider.ProviderID);
        }
        AskMissingPictures(ids, 0, 0);
    });
}

void MainWindow::AskMissingPictures(const QList<int>& ids, int from, int asked)
{
    // Thousands of providers: their files are looked for and the missing
    // pictures asked for a few hundred a turn, the window answering between.
    const QString folder = dataPath + QStringLiteral("/images/providers");
    const int end = int(qMin<qsizetype>(from + kPictureChecksPerTurn, ids.size()));
    for (int i = from; i < end; ++i) {
        if (QFileInfo::exists(ImageFiles::PathFor(folder, QString::number(ids.at(i)))))
            continue;
        core->RequestImage(false, this, "1OnProviderImageLoaded()", ids.at(i));
        ++asked;
    }
    if (end < ids.size()) {
        RunNextTurn(this, [this, ids, end, asked]() { AskMissingPictures(ids, end, asked); });
        return;
    }
    if (asked > 0)
        Log(0, QStringLiteral("Pictures of %1 providers are missing, asked again").arg(asked));
}

void MainWindow::OnNewsArticleImageLoaded()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    const QString id = ImageFiles::RequestedId(reply, true);
    const QByteArray body = core->ReadRawResponse(reply);
    if (id.isEmpty()) {
        Log(1, QStringLiteral("Image reply without a valid news ID, not saved"));
        return;
    }
    if (!body.isEmpty())
        pictureWriter->Write(ImageFiles::PathFor(dataPath + QStringLiteral("/images/news"), id), body, nullptr);
}
