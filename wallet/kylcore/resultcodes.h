#ifndef RESULTCODES_H
#define RESULTCODES_H

#include <QString>

// The Russian texts of the wallet server's result codes.
namespace KylResultCodes {

// The text of `code`; "Внутренняя ошибка, неизвестный ответ от сервера" for
// any code without a text of its own (-1 included).
QString Describe(int code);

} // namespace KylResultCodes

#endif // RESULTCODES_H
