#pragma once

#include <QString>
#include <QStringList>

// The workstation's settings as "config.xml" holds them, kept by the main window
// and read by every window through it. Every field has a value before any file
// is read: the fields the reader always sets start from the values of the
// default file shipped in the resources, so nothing is ever read uninitialised.
struct AppSettings
{
    // Values of ProxyKind: the Qt network proxy types the start-up hands to
    // QNetworkProxy (QNetworkProxy::Socks5Proxy and QNetworkProxy::HttpProxy).
    static constexpr int kProxySocks5 = 1;
    static constexpr int kProxyHttp = 3;

    int LoggingLevel = 2;
    QString PointID = QStringLiteral("0");
    // Hosts of the chosen server group in failover order; derived from Hosts,
    // never stored.
    QStringList HostList;
    // Index of the chosen server group; -1 until a file was read.
    int Hosts = -1;
    QString ProxyAddress;
    int ProxyPort = 3128;
    QString ProxyLogin;
    // Clear text in memory only; the file holds it sealed.
    QString ProxyPassword;
    int ProxyKind = kProxySocks5;
    int PaymentsSendingPeriod = 30;
    int RequestsSendingPeriod = 60;
    int PaymentsInRequest = 5;
    bool UseInfoBlock = true;
    bool UseLocalDictionaries = false;
    bool UseSystemPrinting = true;
    bool UseIskraDevice = false;
    bool UseSoftTreshold = false;
    bool UseHardTreshold = false;
    int SoftTreshold = 0;
    int HardTreshold = 0;
    int PaymentCheckType = 0;
    int PaymentCheckPeriod = 0;
    bool ConfirmPayments = true;
    bool DiscardDuplicatePayments = false;
    QString FontFamily;
    int FontSize = 10;

    // True when a point number is set (not empty, not "0"), a server group is
    // chosen and it has at least one host.
    bool IsValid() const;
};

// Free form of AppSettings::IsValid for callers that prefer it.
bool IsValid(const AppSettings& settings);
