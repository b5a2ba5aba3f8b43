#ifndef HALVARON_H
#define HALVARON_H

#include <QByteArray>
#include <QFunctionPointer>
#include <QLibrary>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

#include "hlvapi.h"
#include "kylrecords.h"

// The fingerprint scanner binding: loads the scanner library libHLVAPI.so
// from the program folder, initialises the scanner, runs one identification
// or enrolment scan on the calling thread and turns the library's control
// callbacks into signals. Templates leave it in base64.
//
// One object per process: the library's callback has no object argument and
// reaches the object through a process-wide pointer.
//
// Threads: the object lives on the GUI thread; Identify() and Enroll() run on
// a worker thread, where the library calls back and the signals are emitted
// (queued to receivers on the GUI thread). StopScan() and GetImageBuffer()
// are for the GUI thread.
class Halvaron : public QObject
{
    Q_OBJECT

public:
    static constexpr int kImageWidth = HLV_FRAME_WIDTH;
    static constexpr int kImageHeight = HLV_FRAME_HEIGHT;
    static constexpr int kImageSize = kImageWidth * kImageHeight;  // 153600
    static constexpr int kDefaultModels = 9;
    // A larger template size from the library is taken for a fault.
    static constexpr int kMaxTemplateSize = 1 << 20;

    Halvaron();
    ~Halvaron() override;

    // The library file: "libHLVAPI.so" in the program folder unless a test
    // has set another path (an empty path restores the default).
    static void SetDriverPath(const QString& path);
    static QString DriverPath();

    // Loads the library and initialises the scanner; every step is logged.
    // False with a level-2 entry on the first failing step; may be retried.
    bool Initialize();
    bool LoadDriver();
    bool IsInitialized() const { return m_initialised; }

    // Fingers per enrolment for the next initialisation: 1..9, else 9.
    void SetMaxModels(int count);
    int MaxModels() const { return m_models; }

    // The scan-active flag the callback answers from.
    void SetScanActive();
    void StopScan();
    bool ScanActive() const { return m_scanActive.load(); }

    // One scan at a time: marks a scan as started and sets the scan-active
    // flag; false when a scan has not yet left the library. The scan clears
    // the mark when the library returns, before it emits its result.
    bool BeginScan();
    bool ScanRunning() const { return m_scanRunning.load(); }

    // The latest whole frame (kImageSize bytes, inverted), copied for the
    // caller's thread at this call: the scan thread never writes into the
    // buffer returned. Null before a successful initialisation.
    uchar* GetImageBuffer();

    QFunctionPointer Resolve(const QString& name) const;
    void EmitLog(const LogEntry& entry);
    LogEntry LastEntry() const;

    // The control callback handed to the library.
    static void StateCallback(void* context, unsigned int state, int* response, int signal,
                              const HLV_FRAME* frame);

signals:
    void IdentifyTemplate(QByteArray templ);
    void EnrollTemplate(QByteArray templ);
    void ScanError();
    void Log(LogEntry entry);
    void FirstFingerTouchRequested();
    void AnotherFingerTouchRequested();
    void RemoveFingerRequested();
    void FingerprintBitmapReceived();

public slots:
    void Identify();
    void Enroll();

private:
    void Entry(int level, const QString& text);
    void Scan(int purpose);
    void OnState(unsigned int state, int* response, int signal, const HLV_FRAME* frame);
    void Terminate();

    mutable QMutex m_entryMutex;
    LogEntry m_lastEntry;
    QLibrary m_library;
    QMap<QString, QFunctionPointer> m_functions;
    bool m_initialised = false;
    bool m_sdkStarted = false;  // HLVInitialize answered 0 and HLVTerminate is owed
    int m_maxTemplateSize = 0;
    std::unique_ptr<unsigned char[]> m_templateBuffer;
    HLV_DATA m_templateData{0, nullptr};
    int m_models = kDefaultModels;
    std::atomic<int> m_touchCount{0};
    std::atomic<bool> m_scanActive{false};
    std::atomic<bool> m_scanRunning{false};

    // The scan thread writes m_latestImage under the lock; GetImageBuffer
    // copies it into m_callerImage under the same lock.
    QMutex m_imageMutex;
    std::unique_ptr<unsigned char[]> m_latestImage;
    std::unique_ptr<unsigned char[]> m_callerImage;
};

#endif // HALVARON_H
