/*
 * Keeps the process-wide map from MSIHANDLE numbers to shared objects behind one mutex. add hands
 * out numbers from 1 upward, and get looks one up. close and closeAll take entries out under the
 * lock but let the objects go only after it is released.
 */
#include "handles.h"

#include <mutex>
#include <unordered_map>

namespace winmsi {
namespace handles {

namespace {
std::mutex tableMutex;
std::unordered_map<MSIHANDLE, std::shared_ptr<HandleObject>> &table()
{
    static std::unordered_map<MSIHANDLE, std::shared_ptr<HandleObject>> t;
    return t;
}
MSIHANDLE nextHandle = 1;
} // namespace

MSIHANDLE add(std::shared_ptr<HandleObject> object)
{
    // A null object gets 0, a number add never hands out.
    if (!object)
        return 0;
    std::lock_guard<std::mutex> lock(tableMutex);
    if (nextHandle == 0)
        nextHandle = 1;
    const MSIHANDLE h = nextHandle++;
    table().emplace(h, std::move(object));
    return h;
}

std::shared_ptr<HandleObject> get(MSIHANDLE handle)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = table().find(handle);
    return it == table().end() ? nullptr : it->second;
}

bool close(MSIHANDLE handle)
{
    std::shared_ptr<HandleObject> dropped;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table().find(handle);
        if (it == table().end())
            return false;
        dropped = std::move(it->second);
        table().erase(it);
    }
    return true; // the object goes when its last user lets it go, outside the lock
}

int closeAll()
{
    std::unordered_map<MSIHANDLE, std::shared_ptr<HandleObject>> dropped;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        // Swapping leaves the table empty while the lock is held.
        dropped.swap(table());
    }
    return int(dropped.size());
}

} // namespace handles
} // namespace winmsi
