#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// One row of the provider dictionary (table Providers). Amounts are kopecks,
// held in double so that no sum is ever built in single precision.
struct Provider
{
    int ID = 0;
    int ProviderID = 0;
    QString Name;
    int Group = 0;
    int ImageVersion = 0;
    QString SupportPhone;
    QString Message;
    QString ReceiptMessage;
    double MinAmount = 0;
    double MaxAmount = 0;
    int RoundAmount = 0;  // 0 none, 1 up to a whole rouble, 2 to tens of roubles
    int MinTax = 0;
    float MinTaxPercents = 0;
    int FixedTax = 0;
    int MaxTax = 0;
    float MaxTaxPercents = 0;
    float DefaultTax = 0;
    int PayCost = 0;
    float PayCostPercents = 0;
    int PayCostAppend = 0;
    QString PaymentFields;
    bool CheckPayData = false;
    bool HasNoCommissionGate = false;
    bool Deleted = false;
    bool Abandon = false;

    Provider() = default;
    // PayCost, PayCostPercents, PayCostAppend, CheckPayData, HasNoCommissionGate
    // and Abandon are assigned after construction.
    Provider(int id, int providerID, const QString& name, int group, int imageVersion,
             const QString& supportPhone, const QString& message, const QString& receiptMessage,
             double minAmount, double maxAmount, int roundAmount, int minTax, float minTaxPercents,
             int fixedTax, int maxTax, float maxTaxPercents, float defaultTax,
             const QString& paymentFields, bool deleted)
        : ID(id), ProviderID(providerID), Name(name), Group(group), ImageVersion(imageVersion),
          SupportPhone(supportPhone), Message(message), ReceiptMessage(receiptMessage),
          MinAmount(minAmount), MaxAmount(maxAmount), RoundAmount(roundAmount), MinTax(minTax),
          MinTaxPercents(minTaxPercents), FixedTax(fixedTax), MaxTax(maxTax),
          MaxTaxPercents(maxTaxPercents), DefaultTax(defaultTax), PaymentFields(paymentFields),
          Deleted(deleted)
    {
    }
};

// One entry of the provider display order or of the favourite providers
// (tables LocalProvidersOrder, GlobalProvidersOrder, LocalFavorites, GlobalFavorites).
struct ProviderOrder
{
    int ID = 0;
    int ProviderID = 0;
    int SortOrder = 0;  // lower comes first
};

// One provider as the provider choosers list it.
struct ProvidersCacheEntry
{
    int ProviderID = 0;
    QString Name;
    int Group = 0;
    QString GroupName;  // filled in the "others" list only
};

// The favourite providers, the providers in display order, and the rest by group.
struct ProvidersCache
{
    QList<ProvidersCacheEntry> favorites;
    QList<ProvidersCacheEntry> ordered;
    QList<ProvidersCacheEntry> others;
};

Q_DECLARE_METATYPE(Provider)
Q_DECLARE_METATYPE(ProviderOrder)
Q_DECLARE_METATYPE(ProvidersCacheEntry)
Q_DECLARE_METATYPE(ProvidersCache)
