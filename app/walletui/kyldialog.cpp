#include "kyldialog.h"

#include <QCloseEvent>
#include <QHideEvent>

KylDialog::KylDialog(QWidget* parent) : QDialog(parent) {}

KylDialog::~KylDialog() = default;

void KylDialog::done(int result)
{
    Ended();
    QDialog::done(result);
}

void KylDialog::closeEvent(QCloseEvent* event)
{
    // A shown dialog is rejected by QDialog's own handling, which comes
    // back through done(); a hidden one does not get that far.
    if (!isVisible())
        Ended();
    QDialog::closeEvent(event);
}

void KylDialog::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous())
        Ended();
}

#include "moc_kyldialog.cpp"
