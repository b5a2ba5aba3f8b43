#ifndef WALLETSHELL_H
#define WALLETSHELL_H

#include <QString>
#include <QtGlobal>

class IKylCore;
class QLineEdit;
class QObject;
struct AuthResponse;

// What every wallet window uses of the main window (through the shell
// services) and the small routines their reply slots share.
namespace walletui {

// The look the wallet windows share.
extern const char kStyleSheet[];

// The wallet plug-in; null when there is none.
IKylCore* Wallet();
// The wallet session held by the main window (a scratch record when no
// shell exists, so a window never dereferences null).
AuthResponse& Session();
// A message to the customer: 0 information, 1 warning, 2 error.
void Notify(int level, const QString& text);
// An error line in the wallet log.
void Log(const QString& text);
// Sets the three routing flags of the wallet cabinet before a scan starts,
// so the scanner's events reach the window that started it.
void SetScanRouting(bool forAuth, bool forPayment, bool forSettings);

// The common start of a wallet reply slot: the reply is the sender of the
// signal. HTTP status 0 (no connection) logs "Error while sending <operation>
// request, possible no connection to network" and shows `noConnection`; an
// empty text from IKylCore::ReadResponse logs "Server returned empty response
// for <operation> request" and shows `emptyReply` (either message at
// `level`; an empty message is not shown). True with the reply's text
// otherwise.
bool ReadReply(QObject* sender, const QString& operation, int level, const QString& noConnection,
               const QString& emptyReply, QString* text);

// A box whose text goes into a request as it is typed: what the server's
// code page cannot carry (and the payment data's separators) is refused as
// it is typed, with the reason beside the box, as the payment fields do.
void RefuseUnsendableText(QLineEdit* box);
// Why a text cannot go into a request as it is; empty when it can.
QString UnsendableText(const QString& text);

// Kopecks as roubles with two decimals ("%.2f" of kopecks / 100, computed
// exactly): 2500 -> "25.00", -150 -> "-1.50".
QString Roubles(qint64 kopecks);

} // namespace walletui

#endif // WALLETSHELL_H
