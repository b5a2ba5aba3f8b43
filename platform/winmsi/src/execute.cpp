#include "execute.h"
#include "session.h"
#include "uimessages.h"
#include "winmsierror.h"

using namespace winmsi_error;

namespace winmsi {

unsigned Session::executeAction()
{
    ui::log(QStringLiteral("ExecuteAction is not available in this build"));
    return ERROR_INSTALL_FAILURE;
}

} // namespace winmsi
