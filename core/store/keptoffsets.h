#ifndef KEPTOFFSETS_H
#define KEPTOFFSETS_H

#include <QElapsedTimer>
#include <QHash>

namespace journalrows {

// The offsets from UTC of the hours the journal's dates were read in, kept
// from one read to the next for a while (a year is read a piece at a time)
// and learnt again after it: the time zone may change under a long-running
// program.
class KeptOffsets
{
public:
    // The offsets to read with now (emptied once they are a minute old).
    QHash<qint64, int>* Current()
    {
        if (!age.isValid() || age.hasExpired(60 * 1000)) {
            offsets.clear();
            age.start();
        }
        return &offsets;
    }

private:
    QHash<qint64, int> offsets;
    QElapsedTimer age;
};

} // namespace journalrows

#endif // KEPTOFFSETS_H
