#ifndef WINMSI_UIMESSAGES_H
#define WINMSI_UIMESSAGES_H

#include "handles.h"
#include "msi.h"
#include "record.h"

#include <QString>

#include <memory>

namespace winmsi {

class FormatContext;

// A record behind a handle.
class RecordObject : public HandleObject {
public:
    explicit RecordObject(Record r = Record()) : record(std::move(r)) {}
    Kind kind() const override { return RecordKind; }
    Record record;
};

// The process's user-interface settings: the internal level, the external
// record handler with its filter and context, and the log.
namespace ui {

INSTALLUILEVEL setInternalLevel(INSTALLUILEVEL level);
INSTALLUILEVEL internalLevel();

void setHandler(INSTALLUI_HANDLER_RECORD handler, DWORD filter, void *context,
                INSTALLUI_HANDLER_RECORD *previous);

bool enableLog(DWORD mode, const QString &path, DWORD attributes);

// Sends a message: logs it, then calls the handler on this thread when its
// filter takes the type. Returns the handler's answer, 0 when none took it.
// recordHandle, when not 0, is handed to the handler as is; otherwise a
// handle is made for the record for the length of the call.
int send(UINT type, const Record &record, const FormatContext *context, MSIHANDLE recordHandle = 0);

// A line in the log only.
void log(const QString &line);

} // namespace ui
} // namespace winmsi

#endif
