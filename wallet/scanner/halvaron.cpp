/*
 * Binds the fingerprint scanner library at run time. LoadDriver resolves five entry points by name
 * into m_functions. Initialize starts the library, sends it parameters and a control callback, and
 * sizes the template and image buffers. Scan runs one blocking enrol call on the calling thread;
 * during that call the library calls the static StateCallback, which reaches the single registered
 * object through g_scanner and turns states into signals, copies frames under m_imageMutex, and
 * answers continue or cancel from the scan-active flag. BeginScan and Scan share the m_scanRunning
 * mark, so only one scan is inside the library at a time.
 */
#include "halvaron.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaType>
#include <QMutexLocker>

#include <cstring>
#include <new>

namespace {

// The object the library's callbacks reach. The constructor sets it, and the destructor clears it
// only if it still points at that object.
std::atomic<Halvaron*> g_scanner{nullptr};

// Guards g_driverPath for SetDriverPath and DriverPath, which are static and can be called from
// any thread.
QMutex g_pathMutex;
QString g_driverPath;  // empty: the program folder's library

// LoadDriver fails unless every name here resolves, and Resolve looks them up by this exact
// spelling, so a new entry point needs its name added here.
const char* const kFunctionNames[] = {"HLVInitialize", "HLVTerminate", "HLVGetParam", "HLVSetParam",
                                      "HLVEnroll"};

} // namespace

Halvaron::Halvaron()
{
    // The registration lets Log(LogEntry) be queued from the scan thread to receivers that live on
    // other threads.
    qRegisterMetaType<LogEntry>("LogEntry");
    // The latest constructed object wins, and an earlier one stops receiving callbacks.
    g_scanner.store(this);
}

Halvaron::~Halvaron()
{
    // Unregisters first, and only if still registered, so a callback that arrives during teardown
    // answers cancel instead of reaching this object.
    Halvaron* self = this;
    g_scanner.compare_exchange_strong(self, nullptr);
    m_templateBuffer.reset();
    m_templateData = HLV_DATA{0, nullptr};
    {
        // The image buffers are released under the lock, so a concurrent OnState sees null and
        // skips the copy.
        QMutexLocker lock(&m_imageMutex);
        m_latestImage.reset();
        m_callerImage.reset();
    }
    // HLVTerminate is called only if Initialize got past HLVInitialize. The library is unloaded
    // after it because that function lives in the library.
    Terminate();
    if (m_library.isLoaded())
        m_library.unload();
}

void Halvaron::SetDriverPath(const QString& path)
{
    QMutexLocker lock(&g_pathMutex);
    g_driverPath = path;
}

QString Halvaron::DriverPath()
{
    QMutexLocker lock(&g_pathMutex);
    if (!g_driverPath.isEmpty())
        return g_driverPath;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libHLVAPI.so");
}

void Halvaron::Entry(int level, const QString& text)
{
    // The last entry is stored under its mutex, then emitted outside the lock, so a directly
    // connected receiver that calls LastEntry cannot block on the mutex.
    const LogEntry entry(level, text);
    {
        QMutexLocker lock(&m_entryMutex);
        m_lastEntry = entry;
    }
    emit Log(entry);
}

void Halvaron::EmitLog(const LogEntry& entry)
{
    emit Log(entry);
}

LogEntry Halvaron::LastEntry() const
{
    QMutexLocker lock(&m_entryMutex);
    return m_lastEntry;
}

QFunctionPointer Halvaron::Resolve(const QString& name) const
{
    // Gives null for any name not in m_functions, and every caller checks for null before casting
    // and calling.
    return m_functions.value(name, nullptr);
}

bool Halvaron::LoadDriver()
{
    const QString path = DriverPath();
    // Two QFileInfo objects compare equal when they refer to the same file, so the same library
    // reached through another spelling of its path stays loaded.
    if (m_library.isLoaded() && QFileInfo(m_library.fileName()) != QFileInfo(path)) {
        // Another file than the one loaded before: start over with it.
        Terminate();
        m_functions.clear();
        m_library.unload();
    }
    const QFileInfo file(path);
    // Only an absolute path to an existing file with a library suffix is tried, so a relative path
    // from SetDriverPath is refused here rather than searched for.
    if (!file.isAbsolute() || !file.isFile() || !QLibrary::isLibrary(path)) {
        Entry(2, QStringLiteral("No halvaron driver lib found"));
        return false;
    }
    m_library.setFileName(file.absoluteFilePath());
    if (!m_library.load()) {
        Entry(2, QStringLiteral("Error while loading halvaron driver lib: %1").arg(m_library.errorString()));
        return false;
    }
    Entry(0, QStringLiteral("Halvaron driver lib successfuly loaded"));
    // The map is rebuilt on each load, so after a missing function it holds only the names
    // resolved before that one.
    m_functions.clear();
    for (const char* name : kFunctionNames) {
        const QFunctionPointer function = m_library.resolve(name);
        if (!function) {
            Entry(2, QStringLiteral("Unable to load [%1] function from driver").arg(QLatin1String(name)));
            return false;
        }
        m_functions.insert(QLatin1String(name), function);
    }
    return true;
}

bool Halvaron::Initialize()
{
    if (!LoadDriver())
        return false;

    // Template state is cleared before any step can fail, so a failed retry never leaves
    // m_templateData describing an old buffer.
    m_maxTemplateSize = 0;
    m_templateBuffer.reset();
    m_templateData = HLV_DATA{0, nullptr};

    const auto initialize = reinterpret_cast<HLV_INITIALIZE>(Resolve(QStringLiteral("HLVInitialize")));
    if (!initialize) {
        Entry(2, QStringLiteral("Unable to get HLVInitialize function address"));
        return false;
    }
    if (initialize() != HLV_OK) {
        Entry(2, QStringLiteral("Failed to initialize halvaron driver"));
        return false;
    }
    // Set as soon as the library has started, so Terminate still owes and calls HLVTerminate if a
    // later step fails.
    m_sdkStarted = true;
    Entry(0, QStringLiteral("Halvaron driver inited"));

    const auto setParam = reinterpret_cast<HLV_SET_PARAM>(Resolve(QStringLiteral("HLVSetParam")));
    if (!setParam) {
        Entry(2, QStringLiteral("Unable to get HLVSetParam function address"));
        return false;
    }
    struct Step
    {
        int param;
        intptr_t value;
        const char* done;
        const char* failed;
    };
    // The parameters are applied in this order, and the first refused one stops initialisation.
    // m_models is the value last given to SetMaxModels.
    const Step steps[] = {
        {HLV_PARAM_FRAME_SOURCE, 1, "Frame source to halvaron driver set",
         "Unable to set frame source to halvaron driver"},
        {HLV_PARAM_MAX_FARN_REQUESTED, 166, "HLV_PARAM_MAX_FARN_REQUESTED value to halvaron driver set",
         "Unable to set HLV_PARAM_MAX_FARN_REQUESTED value to halvaron driver"},
        {HLV_PARAM_FAKE_DETECT, 0, "HLV_PARAM_FAKE_DETECT value to halvaron driver set",
         "Unable to set HLV_PARAM_FAKE_DETECT value to halvaron driver"},
        {HLV_PARAM_MAX_MODELS, m_models, "HLV_PARAM_MAX_MODELS value to halvaron driver set",
         "Unable to set HLV_PARAM_MAX_MODELS value to halvaron driver"},
    };
    for (const Step& step : steps) {
        if (setParam(step.param, step.value) != HLV_OK) {
            Entry(2, QString::fromLatin1(step.failed));
            return false;
        }
        Entry(0, QString::fromLatin1(step.done));
    }

    const auto getParam = reinterpret_cast<HLV_GET_PARAM>(Resolve(QStringLiteral("HLVGetParam")));
    if (!getParam) {
        Entry(2, QStringLiteral("Unable to get HLVGetParam function address"));
        return false;
    }
    int maxTemplateSize = 0;
    // The library's own template size bounds the buffer and the size check in Scan.
    if (getParam(HLV_PARAM_MAX_TEMPLATE_SIZE, &maxTemplateSize) != HLV_OK) {
        Entry(2, QStringLiteral("Unable to get HLV_PARAM_MAX_TEMPLATE_SIZE value from halvaron driver"));
        return false;
    }
    m_maxTemplateSize = maxTemplateSize;
    Entry(0, QStringLiteral("HLV_PARAM_MAX_TEMPLATE_SIZE value received from halvaron driver: [%1]")
                 .arg(maxTemplateSize));

    // The callback address goes through the same intptr_t value that HLVSetParam takes for its
    // other parameters.
    if (setParam(HLV_PARAM_CONTROL_CALLBACK, reinterpret_cast<intptr_t>(&Halvaron::StateCallback)) != HLV_OK) {
        Entry(2, QStringLiteral("Unable to set finger scan callback to halvaron driver"));
        return false;
    }
    Entry(0, QStringLiteral("Finger scan callback set to halvaron driver"));

    // A size outside 1..kMaxTemplateSize leaves the buffer null, so it fails below like a failed
    // allocation. For example, a reported 0 or a size above 1 << 20 gives no buffer.
    if (m_maxTemplateSize > 0 && m_maxTemplateSize <= kMaxTemplateSize)
        m_templateBuffer.reset(new (std::nothrow) unsigned char[size_t(m_maxTemplateSize)]);
    if (!m_templateBuffer) {
        Entry(2, QStringLiteral("Unable to allocate memory for fingerprint template"));
        return false;
    }
    Entry(0, QStringLiteral("Memory for fingerprint template allocated"));

    {
        QMutexLocker lock(&m_imageMutex);
        // The image buffers are allocated once, zero-filled, and kept across later
        // initialisations; only the destructor frees them.
        if (!m_latestImage)
            m_latestImage.reset(new (std::nothrow) unsigned char[kImageSize]());
        if (!m_callerImage)
            m_callerImage.reset(new (std::nothrow) unsigned char[kImageSize]());
        if (!m_latestImage || !m_callerImage) {
            // Unlocked before logging, so no receiver of Log runs while the image lock is held.
            lock.unlock();
            Entry(2, QStringLiteral("Unable to allocate memory for image buffer"));
            return false;
        }
    }
    Entry(0, QStringLiteral("Memory for image buffer allocated"));

    m_templateData = HLV_DATA{m_maxTemplateSize, m_templateBuffer.get()};
    Entry(0, QStringLiteral("Halvaron driver successfuly initialized"));
    // Set last, so Scan refuses to run after any failed step.
    m_initialised = true;
    return true;
}

void Halvaron::Terminate()
{
    // Both flags are cleared before the call, so a second call does nothing and HLVTerminate runs
    // once per successful HLVInitialize.
    if (!m_sdkStarted)
        return;
    m_sdkStarted = false;
    m_initialised = false;
    if (const auto terminate = reinterpret_cast<HLV_TERMINATE>(Resolve(QStringLiteral("HLVTerminate"))))
        terminate();
}

void Halvaron::SetMaxModels(int count)
{
    // For example, 5 stays 5, while 0 or 12 become kDefaultModels. The value reaches the library
    // only at the next Initialize.
    m_models = (count >= 1 && count <= 9) ? count : kDefaultModels;
}

void Halvaron::SetScanActive()
{
    m_scanActive.store(true);
}

void Halvaron::StopScan()
{
    m_scanActive.store(false);
}

bool Halvaron::BeginScan()
{
    // Atomically moves the mark from false to true. A caller arriving while a scan is still inside
    // the library gets false, and the scan-active flag is left untouched.
    bool idle = false;
    if (!m_scanRunning.compare_exchange_strong(idle, true))
        return false;
    m_scanActive.store(true);
    return true;
}

uchar* Halvaron::GetImageBuffer()
{
    QMutexLocker lock(&m_imageMutex);
    if (!m_latestImage || !m_callerImage)
        return nullptr;
    // The copy is taken under the lock, so the caller gets a whole frame. The returned buffer is
    // overwritten by the next call.
    std::memcpy(m_callerImage.get(), m_latestImage.get(), kImageSize);
    return m_callerImage.get();
}

void Halvaron::Identify()
{
    Scan(HLV_PURPOSE_IDENTIFY);
}

void Halvaron::Enroll()
{
    Scan(HLV_PURPOSE_ENROLL);
}

void Halvaron::Scan(int purpose)
{
    const bool identify = purpose == HLV_PURPOSE_IDENTIFY;
    // Logs and reports the failure itself, and clears the running mark so that a later BeginScan
    // can succeed.
    if (!m_initialised) {
        const LogEntry entry(2, identify ? "Unable to create fingerprint template at [Halvaron::Identify()], "
                                           "driver not inited"
                                         : "Unable to create fingerprint template at [Halvaron::Enroll()], "
                                           "driver not inited");
        {
            QMutexLocker lock(&m_entryMutex);
            m_lastEntry = entry;
        }
        m_scanRunning.store(false);
        emit ScanError();
        emit Log(entry);
        return;
    }
    // Touch counting restarts with each scan, so the first touch signal of this scan becomes
    // FirstFingerTouchRequested.
    m_touchCount.store(0);
    const auto enroll = reinterpret_cast<HLV_ENROLL>(Resolve(QStringLiteral("HLVEnroll")));
    if (!enroll) {
        m_scanRunning.store(false);
        emit ScanError();
        Entry(2, QStringLiteral("Unable to get [HLVEnroll] func address"));
        return;
    }

    // The library reports the template's size in the record: give it the
    // whole buffer again for every scan.
    m_templateData = HLV_DATA{m_maxTemplateSize, m_templateBuffer.get()};
    // Blocks until the library ends the scan; meanwhile the library calls StateCallback.
    const int result = enroll(nullptr, purpose, &m_templateData);
    // Read once after the call, so every branch below judges the same moment; a StopScan after
    // this point no longer drops the result.
    const bool active = m_scanActive.load();

    QByteArray templ;
    bool valid = result == HLV_OK;
    // A reported size outside 0..m_maxTemplateSize is refused before the buffer is read, so the
    // copy stays within the buffer.
    if (valid && (m_templateData.size < 0 || m_templateData.size > m_maxTemplateSize)) {
        valid = false;
        Entry(2, QStringLiteral("Invalid fingerprint template size from halvaron driver: [%1]")
                     .arg(m_templateData.size));
    }
    if (valid)
        templ = QByteArray(reinterpret_cast<const char*>(m_templateBuffer.get()), m_templateData.size).toBase64();
    // Out of the library: the next scan may start while the result travels.
    m_scanRunning.store(false);

    // A valid template of an active scan is emitted, and a valid template of a stopped scan is
    // dropped. A failure emits ScanError, except for an identify scan that was stopped and got a
    // result other than HLV_OK, which ends with no signal. For example, an enrol scan that was
    // stopped and failed still emits ScanError.
    if (valid && !active) {
        // The scan was stopped while the library held the finger: whoever
        // started it has ended, and the template goes to nobody.
        Entry(1, QStringLiteral("Fingerprint template of a stopped scan dropped"));
    } else if (valid) {
        if (identify)
            emit IdentifyTemplate(templ);
        else
            emit EnrollTemplate(templ);
    } else if (!identify || active || result == HLV_OK) {
        emit ScanError();
    }
}

void Halvaron::StateCallback(void* context, unsigned int state, int* response, int signal, const HLV_FRAME* frame)
{
    Q_UNUSED(context);
    // With no registered object, the library is told to cancel.
    if (Halvaron* scanner = g_scanner.load()) {
        scanner->OnState(state, response, signal, frame);
        return;
    }
    if (response)
        *response = HLV_RESPONSE_CANCEL;
}

void Halvaron::OnState(unsigned int state, int* response, int signal, const HLV_FRAME* frame)
{
    if (state & HLV_STATE_FRAME) {
        // Only a frame of exactly kImageWidth by kImageHeight is copied, so the loop reads and
        // writes exactly kImageSize bytes. Each pixel is stored as 255 minus its value.
        if (frame && frame->pixels && frame->width == kImageWidth && frame->height == kImageHeight) {
            {
                QMutexLocker lock(&m_imageMutex);
                if (unsigned char* out = m_latestImage.get()) {
                    const unsigned char* in = frame->pixels;
                    for (int i = 0; i < kImageSize; ++i)
                        out[i] = static_cast<unsigned char>(255 - in[i]);
                }
            }
            // Emitted after the lock is released.
            emit FingerprintBitmapReceived();
        } else {
            Entry(1, QStringLiteral("Unexpected frame from halvaron driver skipped: [%1 x %2]")
                         .arg(frame ? frame->width : 0)
                         .arg(frame ? frame->height : 0));
        }
    }
    if (state & HLV_STATE_SIGNAL) {
        switch (signal) {
        case HLV_SIGNAL_TOUCH:
            // fetch_add returns the count before this touch, so 0 means the first touch. The
            // second and third touches give AnotherFingerTouchRequested.
            if (m_touchCount.fetch_add(1) > 0)
                emit AnotherFingerTouchRequested();
            else
                emit FirstFingerTouchRequested();
            break;
        case HLV_SIGNAL_TAKE_OFF:
            emit RemoveFingerRequested();
            // Progress is logged only when the frame gives both a positive model number and a
            // positive count.
            if (frame && frame->models > 0 && frame->model > 0)
                Entry(0, QStringLiteral("Enroll %1 of %2").arg(frame->model).arg(frame->models));
            break;
        case HLV_SIGNAL_FAKE:
            Entry(1, QStringLiteral("Fake detected while scanning"));
            emit ScanError();
            break;
        default:
            Entry(2, QStringLiteral("Undefined signal detected from scanner"));
            break;
        }
    }
    // Each callback answers from the current scan-active flag, so StopScan ends a scan at the
    // library's next callback.
    if (response)
        *response = m_scanActive.load() ? HLV_RESPONSE_CONTINUE : HLV_RESPONSE_CANCEL;
}

#include "moc_halvaron.cpp"
