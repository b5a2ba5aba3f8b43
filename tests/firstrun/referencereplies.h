#ifndef REFERENCEREPLIES_H
#define REFERENCEREPLIES_H

// Reference replies and pictures as the processing server would send them,
// for the first-run tests, the benchmark and the walk-through peer.

#include <QByteArray>
#include <QString>

namespace firstrun {

// Pieces of reference replies. A provider's payment fields are a text of
// tab-separated lines, as the program reads them; ProviderItem's provider
// "Провайдер <id>" asks for a phone number of ten digits beginning with 9.
QString NamedProviderItem(int id, const QString& name, const QString& fields, int imageVersion = 0,
                          bool deleted = false, int group = 1);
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
// The try-out's reply: StandardReference's, where the providers whose ids
// are those of the wallet's demo services carry their names and payment
// fields, and every provider has a picture (image version 1), so the
// wallet's templates of those services get their tiles.
QString TryOutReference(int providers, int news);

// The providers of an operator's day: 1 "Связь" plain, 2 "Интернет" checked
// online, 3 "Вода", 4 "Свет", 5 "Газ" allowing abandon; the update adds 6
// "Телевидение". The whole first load (all versions) or, `update`, the
// providers alone at version 102.
QString DayReference(bool update);
// The day's server answering a reference request: the update happened
// right after the workstation's first load, so a request from a workstation
// without providers (version 0) gets the whole first load (providers 101),
// and any other, full or not, the current providers (102, with
// "Телевидение").
QString DayReferenceAnswer(const QString& requestText);
// The providers version the day's replies announce.
constexpr int kDayProvidersVersion = 102;

// A small valid PNG picture.
QByteArray PngBytes(int size = 64);

} // namespace firstrun

#endif // REFERENCEREPLIES_H
