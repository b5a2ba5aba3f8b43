#ifndef PAYMENTSIMPORTWIDGET_H
#define PAYMENTSIMPORTWIDGET_H

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "paymentsimport.h"
#include "common/workinhand.h"

class PaymentWindow;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;

// The window that registers the payments of a CSV file: the operator picks
// the file, the delimiter and the code page, loads the file into the table
// and starts the run. The run takes one line at a time on the GUI thread,
// each through a payment window of the import's own in its headless mode
// (the checks, the commission and the registration of the payment window
// without questions), with a pause between lines so the program stays
// responsive; it ends with a summary or the list of the lines refused.
class PaymentsImportWidget : public QWidget
{
    Q_OBJECT

public:
    static const QString kNoFile;
    static const QString kNoDelimiter;
    static const QString kBadLines;
    static const QString kNothingLoaded;
    static const QString kDone;
    static const QString kSomeFailed;
    static const QString kNoProvider;
    static const QString kProviderBlocked;
    static const QString kNoRights;
    static constexpr int kPaceMs = 100;

    explicit PaymentsImportWidget(QWidget* parent = nullptr);
    ~PaymentsImportWidget() override;

    const QList<PaymentsImportEntry>& Entries() const { return entries; }
    const QStringList& Errors() const { return errors; }
    int Processed() const { return processed; }
    bool Running() const { return running; }
    QString FilePath() const { return filePath; }
    // The pause between two lines of a run (benchmarks shorten it).
    void SetPace(int milliseconds) { pace = milliseconds; }
    // The payment window the run registers through; null before a run.
    PaymentWindow* ImportPaymentWindow() const;

signals:
    void PaymentProcessed();
    void ImportFinished();

protected:
    // A window deleted on close that is closed during a run is only hidden:
    // the run goes on out of sight and the window goes when it ends.
    void closeEvent(QCloseEvent* event) override;

private slots:
    void OnCancelImportButtonClicked();
    void OnBrowseButtonClicked();
    void OnImportButtonClicked();
    void OnPerformImportButtonClicked();
    void LoadPaymentsAsync();
    void OnPaymentProcessed();
    void OnImportFinished();

private:
    void BuildForm();
    void ShowRecordsTable();
    void StopRun();
    // The question before a run of records already registered (empty: none).
    QString RepeatQuestion() const;
    // The answer of the payment window for one line, "OK" when registered.
    QString ProcessEntry(const PaymentsImportEntry& entry);

    QString filePath;
    QList<PaymentsImportEntry> entries;
    QStringList errors;
    int processed = 0;

    // The run: the records as they were when it started, and the next one.
    QList<PaymentsImportEntry> runEntries;
    QByteArray runDigest;
    QString runFile;
    // Payments registered from the records loaded now, by every run since
    // they were loaded: a further run registers them again, and asks first.
    int registeredFromLoaded = 0;
    int next = 0;
    bool running = false;
    int pace = kPaceMs;
    QTimer* stepTimer = nullptr;
    QPointer<PaymentWindow> paymentWindow;

    QLineEdit* importFilePathBox = nullptr;
    QLineEdit* delimiterBox = nullptr;
    QComboBox* encodingBox = nullptr;
    QTreeWidget* paymentsView = nullptr;
    QLabel* progressLabel = nullptr;
    QPushButton* importButton = nullptr;
    QPushButton* applyImportButton = nullptr;
    // A running import holds the self-update.
    WorkInHand workInHand{[this]() { return Running(); }};
};

#endif // PAYMENTSIMPORTWIDGET_H
