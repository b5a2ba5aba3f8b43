#include <QTest>
class TestSetrovaExternalUi : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};
QTEST_MAIN(TestSetrovaExternalUi)
#include "tst_setrova_externalui.moc"
