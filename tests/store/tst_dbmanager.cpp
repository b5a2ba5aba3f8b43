#include "core/store/dbmanager.h"

#include <QtTest>

class TestDBManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recordsDefaults();
};

void TestDBManager::recordsDefaults()
{
    QCOMPARE(Payment().ID, -1);
    QCOMPARE(Encashment().ID, -1);
}

QTEST_GUILESS_MAIN(TestDBManager)
#include "tst_dbmanager.moc"
