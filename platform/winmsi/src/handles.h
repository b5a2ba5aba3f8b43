#ifndef WINMSI_HANDLES_H
#define WINMSI_HANDLES_H

#include "msi.h"

#include <memory>

namespace winmsi {

// Anything a handle can stand for.
class HandleObject {
public:
    enum Kind { Package, Database, View, RecordKind };
    virtual ~HandleObject() = default;
    virtual Kind kind() const = 0;
};

// The process's handle table. Handles are never reused within a process, so a
// stale handle is always invalid rather than another object.
namespace handles {
MSIHANDLE add(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> get(MSIHANDLE handle);
bool close(MSIHANDLE handle);
int closeAll();

template<typename T>
std::shared_ptr<T> getAs(MSIHANDLE handle, HandleObject::Kind kind)
{
    std::shared_ptr<HandleObject> o = get(handle);
    if (!o || o->kind() != kind)
        return nullptr;
    return std::static_pointer_cast<T>(o);
}
} // namespace handles

} // namespace winmsi

#endif
