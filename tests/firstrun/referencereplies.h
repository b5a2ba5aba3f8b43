#ifndef REFERENCEREPLIES_H
#define REFERENCEREPLIES_H

// Reference replies and pictures as the processing server would send them,
// for the first-run tests, the benchmark and the walk-through peer.

#include <QByteArray>
#include <QString>

namespace firstrun {

// Pieces of reference replies.
QString ProviderItem(int id, int imageVersion = 0, bool deleted = false, int group = 1);
QString Dictionary(const QString& name, const QString& items);
// A whole reply: versions as attributes of "corvane", result "reference"
// with "error" 100, then the dictionaries.
QString Reference(const QString& dictionaries, const QString& versions = QString());
QString AllVersions();
// A reply with `providers` providers (ids 1..n, image version 1 for odd ids),
// an order entry each, one favourite, `taxes` thresholds, one margin, one
// favourite account, `news` news articles (image version 1) and the agent.
QString StandardReference(int providers, int taxes, int news);

// The providers of an operator's day: 1 "Связь" plain, 2 "Интернет" checked
// online, 3 "Вода", 4 "Свет", 5 "Газ" allowing abandon; the update adds 6
// "Телевидение". The whole first load (all versions) or, `update`, the
// providers alone at version 102.
QString DayReference(bool update);

// A small valid PNG picture.
QByteArray PngBytes(int size = 64);

} // namespace firstrun

#endif // REFERENCEREPLIES_H
