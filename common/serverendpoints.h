#pragma once

#include <QString>

// The addresses of the processing server and its siblings. Each keeps its
// well-known port unless the environment names another one
// (KESTRUM_PORT_PROCESSING, _KEYS, _IMAGES, _UPDATES, _WALLET): the local
// test peers cannot bind ports below 1024 without root.
namespace ServerEndpoints {

enum class Service { Processing, Keys, Images, Updates, Wallet };

int Port(Service service);

// "http://%1:888/fcgixmld"
QString ProcessingUrl(const QString& host);
// "https://%1:444/loadkeyxml"
QString KeyUploadUrl(const QString& host);
// "http://%1:6721/image.php?provider=%2" or "...?news=%2"
QString ImageUrl(const QString& host, bool news, int id);
// "https://%1:444/kylxmld"
QString WalletUrl(const QString& host);

} // namespace ServerEndpoints
