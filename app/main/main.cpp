#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Kestrum"));
    window.setCentralWidget(new QLabel(QStringLiteral("Kestrum")));
    window.showMaximized();
    return app.exec();
}
