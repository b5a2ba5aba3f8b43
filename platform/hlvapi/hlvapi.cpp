// Our own libHLVAPI.so: the scanner library's five functions over scripted
// scans, with a test control API (hlvapi_test.h). Built twice: the second
// build leaves out HLVGetParam, as an old library would.
//
// Without a test script a scan fails at once, as with no scanner attached,
// unless HLVAPI_SCANNER_DIR names a folder: the library then plays an attached
// scanner with no finger on it. A scan waits, answering the control callback,
// until it is cancelled or a finger is put on: a file named "finger" in that
// folder, whose bytes are the finger's template. The scan then asks for the
// touch, sends a frame, asks to take the finger off, removes the file and
// hands the template back.

#include "hlvapi.h"
#include "hlvapi_test.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define HLV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The value HLVGetParam reports for HLV_PARAM_MAX_TEMPLATE_SIZE until a test or HLVSetParam
// changes it; the State constructor and Clear both seed it.
constexpr int kDefaultTemplateSize = 2048;
// Upper bound of an HLV_TEST_DELAY sleep; negative delays are raised to 0, so a delay event sleeps
// between 0 and 10 seconds.
constexpr int kMaxDelayMs = 10000;
constexpr int kWaitStepMs = 2;

// One step of a scan script: kind is an HLV_TEST_* code, or 0 for a frame added by
// HLVTestAddFrame, and value is that kind's argument (signal, milliseconds or packed size).
struct Event
{
    int kind = 0;
    int value = 0;
    std::vector<unsigned char> pixels;  // frame events
    int signal = 0;                     // frame events: a signal in the same callback
};

// A queued scan: the events HLVEnroll plays in order, then the result it returns and, when that
// result is HLV_OK, the template it writes. width and height start at the library's frame size and
// follow HLV_TEST_FRAME_SIZE events.
struct Script
{
    std::vector<Event> events;
    std::vector<unsigned char> templ;
    int result = HLV_OK;
    int width = HLV_FRAME_WIDTH;
    int height = HLV_FRAME_HEIGHT;
};

// The whole library state, one instance per process; every entry point and test call takes mutex
// before touching it.
struct State
{
    std::mutex mutex;
    bool initialised = false;
    HLV_CONTROL_CALLBACK callback = nullptr;
    std::map<int, int> params;                   // set by HLVSetParam or the tests
    // Scripted failures keyed by function name and parameter number, with -1 as the parameter that
    // matches any.
    std::map<std::pair<std::string, int>, int> results;
    std::deque<Script> scripts;
    std::string log;
    // HLVEnroll calls entered and not yet returned; raised on entry and lowered on every return
    // path.
    int running = 0;

    void Log(const std::string &line) { log += line + "\n"; }

    // The scripted result of a call (mutex held).
    int ResultFor(const char *function, int param)
    {
        // An exact (function, parameter) rule wins over the wildcard one: with rules for
        // (HLVSetParam, 6) and (HLVSetParam, -1), parameter 6 gets the first and every other
        // parameter the second.
        auto it = results.find({function, param});
        if (it != results.end())
            return it->second;
        it = results.find({function, -1});
        return it != results.end() ? it->second : HLV_OK;
    }

    // running is not touched, so scans still in progress stay counted across a reset.
    void Clear()
    {
        initialised = false;
        callback = nullptr;
        params.clear();
        params[HLV_PARAM_MAX_TEMPLATE_SIZE] = kDefaultTemplateSize;
        results.clear();
        scripts.clear();
        log.clear();
    }

    State() { params[HLV_PARAM_MAX_TEMPLATE_SIZE] = kDefaultTemplateSize; }
};

State &S()
{
    static State state;
    return state;
}

// The script that the HLVTestAdd* and HLVTestSetTemplate calls extend; null before the first
// HLVTestAddScan, and those calls then do nothing.
Script *Newest(State &s)
{
    return s.scripts.empty() ? nullptr : &s.scripts.back();
}

} // namespace

// ---------------------------------------------------------------------------
// The library's functions
// ---------------------------------------------------------------------------

HLV_EXPORT int HLVInitialize(void)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.Log("HLVInitialize()");
    // A scripted failure leaves the library uninitialised, so later calls other than HLVTerminate
    // get HLV_ERROR_NOT_READY.
    const int result = s.ResultFor("HLVInitialize", -1);
    if (result == HLV_OK)
        s.initialised = true;
    return result;
}

// No scripted result applies here; parameters and the call log are kept, and only initialisation
// and the callback are dropped.
HLV_EXPORT int HLVTerminate(void)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.Log("HLVTerminate()");
    s.initialised = false;
    s.callback = nullptr;
    return HLV_OK;
}

#ifndef HLV_NO_GETPARAM
HLV_EXPORT int HLVGetParam(int param, int *value)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.Log("HLVGetParam(" + std::to_string(param) + ")");
    // The readiness check comes before any scripted result, so an uninitialised library answers
    // HLV_ERROR_NOT_READY even when a failure is scripted.
    if (!s.initialised)
        return HLV_ERROR_NOT_READY;
    const int result = s.ResultFor("HLVGetParam", param);
    if (result != HLV_OK)
        return result;
    auto it = s.params.find(param);
    // A null out-pointer and a parameter never set both give HLV_ERROR_PARAM.
    if (!value || it == s.params.end())
        return HLV_ERROR_PARAM;
    *value = it->second;
    return HLV_OK;
}
#endif

HLV_EXPORT int HLVSetParam(int param, intptr_t value)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The callback is logged by whether it is set, not by its address, so log lines stay the same
    // from run to run.
    if (param == HLV_PARAM_CONTROL_CALLBACK)
        s.Log("HLVSetParam(5," + std::string(value ? "callback" : "null") + ")");
    else
        s.Log("HLVSetParam(" + std::to_string(param) + "," + std::to_string(value) + ")");
    if (!s.initialised)
        return HLV_ERROR_NOT_READY;
    const int result = s.ResultFor("HLVSetParam", param);
    if (result != HLV_OK)
        return result;
    // Parameter 5 stores the callback pointer itself; any other value is narrowed to int before it
    // is stored.
    if (param == HLV_PARAM_CONTROL_CALLBACK)
        s.callback = reinterpret_cast<HLV_CONTROL_CALLBACK>(value);
    else
        s.params[param] = int(value);
    return HLV_OK;
}

namespace {

// Calls the control callback without holding the lock; true to go on.
bool CallBack(HLV_CONTROL_CALLBACK callback, void *context, unsigned int mask, int signal,
              const HLV_FRAME &frame)
{
    // response starts at 0, which is not HLV_RESPONSE_CANCEL, so a missing callback, or one that
    // writes nothing, lets the scan go on. The callback runs with the mutex released, so it can
    // call the test functions, which lock it, from the same thread.
    int response = 0;
    if (callback)
        callback(context, mask, &response, signal, &frame);
    State &s = S();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.Log("callback(" + std::to_string(mask) + "," + std::to_string(signal) + ")="
              + std::to_string(response));
    }
    return response != HLV_RESPONSE_CANCEL;
}

// Common exit of a scan that passed the entry checks: logs the result line and lowers running.
int Finish(int result)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.Log("HLVEnroll=" + std::to_string(result));
    --s.running;
    return result;
}

} // namespace

namespace {

constexpr int kAttachedWaitMs = 20;
constexpr long kMaxFingerBytes = 64 * 1024;

// The folder of an attached scanner's finger file; empty when none is named.
std::string ScannerDir()
{
    // Read on every scan, so a test can name or clear the folder between scans.
    const char *dir = std::getenv("HLVAPI_SCANNER_DIR");
    return dir ? std::string(dir) : std::string();
}

// The finger put on the attached scanner: the template bytes of DIR/finger,
// taken off (the file removed) once read. False while there is none, and
// while the file is still empty (a copy that has created it and not yet
// written it: read now, it would be a scan without a template).
bool TakeFinger(const std::string &dir, std::vector<unsigned char> *templ)
{
    const std::string path = dir + "/finger";
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    templ->clear();
    unsigned char buffer[4096];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0 && long(templ->size()) < kMaxFingerBytes)
        templ->insert(templ->end(), buffer, buffer + read);
    std::fclose(file);
    // An empty file is left in place, so a later poll reads it again once it has been written.
    if (templ->empty())
        return false;
    // Removing the file takes the finger off, so the next scan waits for a new one.
    std::remove(path.c_str());
    return true;
}

// A frame that looks like a fingertip: rings of ridges in an oval.
std::vector<unsigned char> FingerFrame()
{
    std::vector<unsigned char> pixels(size_t(HLV_FRAME_WIDTH) * HLV_FRAME_HEIGHT, 0);
    const double cx = HLV_FRAME_WIDTH / 2.0, cy = HLV_FRAME_HEIGHT / 2.0;
    for (int y = 0; y < HLV_FRAME_HEIGHT; ++y)
        for (int x = 0; x < HLV_FRAME_WIDTH; ++x) {
            const double dx = (x - cx) / (HLV_FRAME_WIDTH * 0.42), dy = (y - cy) / (HLV_FRAME_HEIGHT * 0.42);
            const double r = dx * dx + dy * dy;
            // The oval's half-axes are 0.42 of the frame, 134.4 by 201.6 pixels for 320 x 480.
            // r*60 cuts it into bands 1/60 of r wide; even bands are lit at 200 and odd ones stay
            // 0, which gives 30 lit rings, the centre included.
            if (r < 1.0 && (int(r * 60.0) % 2) == 0)
                pixels[size_t(y) * HLV_FRAME_WIDTH + x] = 200;
        }
    return pixels;
}

// One scan of the attached scanner: waits for a finger until cancelled.
int AttachedScan(const std::string &dir, HLV_CONTROL_CALLBACK callback, void *context, int purpose, int models,
                 HLV_DATA *data)
{
    // models is HLV_PARAM_MAX_MODELS for an enrolment and 0 otherwise; model stays 0 until the
    // take-off.
    HLV_FRAME frame{HLV_FRAME_WIDTH, HLV_FRAME_HEIGHT, nullptr, 0, models};
    std::vector<unsigned char> templ;
    // Each poll sends an empty-mask callback, so only a cancel from the callback ends the wait.
    while (!TakeFinger(dir, &templ)) {
        if (!CallBack(callback, context, 0, 0, frame))
            return Finish(HLV_ERROR_CANCELLED);
        std::this_thread::sleep_for(std::chrono::milliseconds(kAttachedWaitMs));
    }
    if (!CallBack(callback, context, HLV_STATE_SIGNAL, HLV_SIGNAL_TOUCH, frame))
        return Finish(HLV_ERROR_CANCELLED);
    // The pixels live in this local vector and are valid only during the frame callback; pixels is
    // cleared right after, so later callbacks carry no frame.
    const std::vector<unsigned char> pixels = FingerFrame();
    frame.pixels = pixels.data();
    if (!CallBack(callback, context, HLV_STATE_FRAME, 0, frame))
        return Finish(HLV_ERROR_CANCELLED);
    frame.pixels = nullptr;
    if (purpose == HLV_PURPOSE_ENROLL)
        frame.model = frame.models;
    if (!CallBack(callback, context, HLV_STATE_SIGNAL, HLV_SIGNAL_TAKE_OFF, frame))
        return Finish(HLV_ERROR_CANCELLED);
    // data->size is the capacity on entry; a 3000-byte finger file against a 2048-byte buffer
    // gives HLV_ERROR_BUFFER, and nothing is copied.
    if (templ.empty() || int(templ.size()) > data->size || !data->data)
        return Finish(HLV_ERROR_BUFFER);
    std::memcpy(data->data, templ.data(), templ.size());
    data->size = int(templ.size());
    return Finish(HLV_OK);
}

} // namespace

// The entry checks and taking the script off the queue happen under the mutex; the script is then
// played from a local copy with the lock released, so a running scan does not block callbacks or
// test calls from other threads.
HLV_EXPORT int HLVEnroll(void *context, int purpose, HLV_DATA *data)
{
    State &s = S();
    Script script;
    HLV_CONTROL_CALLBACK callback = nullptr;
    int models = 0;
    std::string attachedDir;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.Log("HLVEnroll(" + std::to_string(purpose) + ")");
        ++s.running;
        if (!s.initialised) {
            s.Log("HLVEnroll=" + std::to_string(HLV_ERROR_NOT_READY));
            --s.running;
            return HLV_ERROR_NOT_READY;
        }
        const int forced = s.ResultFor("HLVEnroll", -1);
        const std::string attached = ScannerDir();
        // The attached scanner is used only with no scripted failure, an empty queue, a data
        // buffer and a scan purpose, so a queued script always takes precedence.
        if (forced == HLV_OK && s.scripts.empty() && data && !attached.empty()
            && (purpose == HLV_PURPOSE_IDENTIFY || purpose == HLV_PURPOSE_ENROLL))
            attachedDir = attached;
        if (attachedDir.empty() && (forced != HLV_OK || s.scripts.empty() || !data
            || (purpose != HLV_PURPOSE_IDENTIFY && purpose != HLV_PURPOSE_ENROLL))) {
            // A scripted failure wins; otherwise a missing buffer gives HLV_ERROR_PARAM, and a
            // missing script or unknown purpose gives HLV_ERROR. Example: HLVEnroll(ctx, 2,
            // nullptr) with no rule returns 5.
            const int result = forced != HLV_OK ? forced : (data ? HLV_ERROR : HLV_ERROR_PARAM);
            s.Log("HLVEnroll=" + std::to_string(result));
            --s.running;
            return result;
        }
        if (attachedDir.empty()) {
            // Each scan takes the oldest script, so scripts queued for two scans are used in the
            // order they were added.
            script = std::move(s.scripts.front());
            s.scripts.pop_front();
        }
        // The callback and models are copied under the lock, so a change made by HLVSetParam
        // during the scan does not reach this scan.
        callback = s.callback;
        if (purpose == HLV_PURPOSE_ENROLL) {
            auto it = s.params.find(HLV_PARAM_MAX_MODELS);
            models = it != s.params.end() ? it->second : 0;
        }
    }
    if (!attachedDir.empty())
        return AttachedScan(attachedDir, callback, context, purpose, models, data);

    // Counts take-offs during an enrolment, so they report model 1, 2, 3 and so on against models.
    int takeOffs = 0;
    HLV_FRAME frame{script.width, script.height, nullptr, 0, models};
    for (const Event &e : script.events) {
        // Reset per event, so only frame events carry pixels and only take-offs carry a model.
        frame.pixels = nullptr;
        frame.model = 0;
        bool goOn = true;
        switch (e.kind) {
        case HLV_TEST_TOUCH:
        case HLV_TEST_FAKE:
            goOn = CallBack(callback, context, HLV_STATE_SIGNAL, e.kind, frame);
            break;
        case HLV_TEST_TAKE_OFF:
            if (purpose == HLV_PURPOSE_ENROLL)
                frame.model = ++takeOffs;
            goOn = CallBack(callback, context, HLV_STATE_SIGNAL, HLV_SIGNAL_TAKE_OFF, frame);
            break;
        case HLV_TEST_UNKNOWN:
            goOn = CallBack(callback, context, HLV_STATE_SIGNAL, e.value, frame);
            break;
        case HLV_TEST_DELAY:
            // Sleeps without calling back, so the callback cannot cancel during a delay.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(std::max(e.value, 0), kMaxDelayMs)));
            break;
        case HLV_TEST_WAIT: {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(e.value);
            // A positive value bounds the wait in time; zero or less keeps calling back until the
            // callback answers cancel. The sleep is skipped after a cancel, so the scan ends at
            // once.
            while (goOn && (e.value <= 0 || std::chrono::steady_clock::now() < until)) {
                goOn = CallBack(callback, context, 0, 0, frame);
                if (goOn)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
            }
            break;
        }
        case HLV_TEST_FRAME_SIZE:
            // The value packs width in the high 16 bits and height in the low 16: 0x00A000F0 gives
            // 160 x 240, and later frames report that size.
            frame.width = script.width = (e.value >> 16) & 0xffff;
            frame.height = script.height = e.value & 0xffff;
            break;
        case 0: {  // frame
            frame.pixels = e.pixels.data();
            unsigned int mask = HLV_STATE_FRAME;
            // A frame with a signal reaches the callback as one call with both mask bits set.
            if (e.signal != 0)
                mask |= HLV_STATE_SIGNAL;
            if (e.signal == HLV_SIGNAL_TAKE_OFF && purpose == HLV_PURPOSE_ENROLL)
                frame.model = ++takeOffs;
            goOn = CallBack(callback, context, mask, e.signal, frame);
            break;
        }
        default:
            break;
        }
        if (!goOn)
            return Finish(HLV_ERROR_CANCELLED);
    }

    // The script's result is returned before the template is looked at, so a failing script writes
    // nothing into data.
    if (script.result != HLV_OK)
        return Finish(script.result);
    // data was checked non-null on entry; an empty template copies nothing and reports size 0 with
    // HLV_OK.
    if (int(script.templ.size()) > data->size || !data->data)
        return Finish(HLV_ERROR_BUFFER);
    if (!script.templ.empty())
        std::memcpy(data->data, script.templ.data(), script.templ.size());
    data->size = int(script.templ.size());
    return Finish(HLV_OK);
}

// ---------------------------------------------------------------------------
// Test control
// ---------------------------------------------------------------------------

HLV_EXPORT void HLVTestReset(void)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.Clear();
}

HLV_EXPORT void HLVTestSetResult(const char *function, int param, int result)
{
    if (!function)
        return;
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto key = std::make_pair(std::string(function), param);
    // HLV_OK removes the rule instead of storing it, so ResultFor falls back to the wildcard rule
    // or to HLV_OK.
    if (result == HLV_OK)
        s.results.erase(key);
    else
        s.results[key] = result;
}

HLV_EXPORT void HLVTestSetParamValue(int param, int value)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.params[param] = value;
}

HLV_EXPORT int HLVTestParamValue(int param)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.params.find(param);
    // -1 also means never set, so a stored value of -1 cannot be told apart from an absent one.
    return it != s.params.end() ? it->second : -1;
}

HLV_EXPORT int HLVTestAddScan(void)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scripts.emplace_back();
    // The index is the script's place in the queue when it is added; it drops by one each time
    // HLVEnroll takes an older script.
    return int(s.scripts.size()) - 1;
}

HLV_EXPORT void HLVTestAddEvent(int kind, int value)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Script *script = Newest(s);
    if (!script)
        return;
    // A result is not an event: it sets the script's end result at once, and a second one replaces
    // the first.
    if (kind == HLV_TEST_RESULT) {
        script->result = value;
        return;
    }
    Event e;
    e.kind = kind;
    e.value = value;
    script->events.push_back(std::move(e));
}

HLV_EXPORT void HLVTestAddFrame(const unsigned char *pixels, int length, int signal)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Script *script = Newest(s);
    if (!script)
        return;
    // The frame size of this point of the script: the last size event, else the default.
    int width = script->width, height = script->height;
    // The size comes from the last size event added so far, so frames added after a size event get
    // the new size.
    for (const Event &e : script->events)
        if (e.kind == HLV_TEST_FRAME_SIZE) {
            width = (e.value >> 16) & 0xffff;
            height = e.value & 0xffff;
        }
    Event e;
    // The frame is always width x height bytes: shorter input is padded with zeros and longer
    // input cut. For example, 100 bytes on 320 x 480 leave 153,500 zero bytes.
    e.pixels.assign(size_t(width) * size_t(height), 0);
    if (pixels && length > 0)
        std::memcpy(e.pixels.data(), pixels, std::min(size_t(length), e.pixels.size()));
    e.signal = signal;
    script->events.push_back(std::move(e));
}

HLV_EXPORT void HLVTestSetTemplate(const unsigned char *bytes, int length)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Script *script = Newest(s);
    if (!script)
        return;
    // A null or empty template makes a successful scan report size 0.
    if (!bytes || length <= 0)
        script->templ.clear();
    else
        script->templ.assign(bytes, bytes + length);
}

HLV_EXPORT int HLVTestCallLog(char *buffer, int capacity)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int needed = int(s.log.size());
    // Copies only when there is room for the terminating zero: a 17-byte log needs capacity 18.
    // Otherwise the buffer is left untouched, and the returned length tells the caller how much to
    // allocate.
    if (buffer && capacity > needed) {
        std::memcpy(buffer, s.log.data(), s.log.size());
        buffer[needed] = '\0';
    }
    return needed;
}

HLV_EXPORT int HLVTestEnrollsRunning(void)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.running;
}

HLV_EXPORT int HLVTestScriptsLeft(void)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return int(s.scripts.size());
}
