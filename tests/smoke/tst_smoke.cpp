#include <QTest>
#include <QTextCodec>

// The codecs the workstation speaks must be present on the build machine.
class SmokeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void codecsAvailable_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("koi8-r") << QByteArray("KOI8-R");
        QTest::newRow("cp1251") << QByteArray("Windows-1251");
        QTest::newRow("cp866") << QByteArray("IBM 866");
    }
    void codecsAvailable()
    {
        QFETCH(QByteArray, name);
        QVERIFY2(QTextCodec::codecForName(name) != nullptr, name.constData());
    }
};

QTEST_GUILESS_MAIN(SmokeTest)
#include "tst_smoke.moc"
