// The shell suite: every test class in one program, run one after another.
#include <QApplication>
#include <QFont>

int RunShellUnitTests(int argc, char** argv);
int RunMainWindowTests(int argc, char** argv);
int RunRealCoreTests(int argc, char** argv);
int RunProgramTests(int argc, char** argv);
int RunDevicesShellTests(int argc, char** argv);

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The main window sets the application font; every class starts alike.
    const QFont font = QApplication::font();
    int status = 0;
    for (auto run : {RunShellUnitTests, RunMainWindowTests, RunRealCoreTests, RunProgramTests, RunDevicesShellTests}) {
        QApplication::setFont(font);
        status |= run(argc, argv);
    }
    return status;
}
