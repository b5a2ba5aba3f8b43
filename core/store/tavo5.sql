CREATE TABLE "DictionaryVersions" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "Name" TEXT NOT NULL UNIQUE,
  "Version" INTEGER NOT NULL
);

CREATE TABLE "GlobalFavoriteAccounts" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL,
  "Account" TEXT NOT NULL
);

CREATE TABLE "GlobalFavorites" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL UNIQUE,
  "SortOrder" INTEGER NOT NULL
);

CREATE TABLE "GlobalProvidersOrder" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL UNIQUE,
  "SortOrder" INTEGER NOT NULL
);

CREATE TABLE "LocalFavorites" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL UNIQUE,
  "SortOrder" INTEGER NOT NULL
);

CREATE TABLE "LocalProvidersOrder" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL UNIQUE,
  "SortOrder" INTEGER NOT NULL
);

CREATE TABLE "GlobalTaxes" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL,
  "Threshold" FLOAT NOT NULL,
  "Type" BOOL NOT NULL,
  "Value" FLOAT NOT NULL
);

CREATE TABLE "LocalTaxes" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL,
  "Threshold" FLOAT NOT NULL,
  "Type" BOOL NOT NULL,
  "Value" FLOAT NOT NULL
);

CREATE TABLE "Groups" (
  "ID" INTEGER PRIMARY KEY NOT NULL UNIQUE,
  "Name" TEXT NOT NULL UNIQUE
);

INSERT INTO "Groups" ("ID", "Name") VALUES (1, 'Сотовая связь');

INSERT INTO "Groups" ("ID", "Name") VALUES (2, 'Интернет/Телефон');

INSERT INTO "Groups" ("ID", "Name") VALUES (3, 'Кабельное ТВ');

INSERT INTO "Groups" ("ID", "Name") VALUES (4, 'Интернет-кошелек');

INSERT INTO "Groups" ("ID", "Name") VALUES (5, 'Сетевой маркетинг');

INSERT INTO "Groups" ("ID", "Name") VALUES (6, 'Банки');

INSERT INTO "Groups" ("ID", "Name") VALUES (7, 'Игры');

INSERT INTO "Groups" ("ID", "Name") VALUES (8, 'Социальные сети');

INSERT INTO "Groups" ("ID", "Name") VALUES (9, 'Развлечения');

INSERT INTO "Groups" ("ID", "Name") VALUES (10, 'Коммунальные платежи');

INSERT INTO "Groups" ("ID", "Name") VALUES (11, 'Гос. службы');

INSERT INTO "Groups" ("ID", "Name") VALUES (12, 'Прочие');

INSERT INTO "Groups" ("ID", "Name") VALUES (13, 'Товары и услуги');

INSERT INTO "Groups" ("ID", "Name") VALUES (14, 'Банковские услуги');

CREATE TABLE "News" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ArticleID" INTEGER NOT NULL UNIQUE,
  "Created" DATETIME NOT NULL,
  "Type" BOOL NOT NULL,
  "Status" BOOL NOT NULL,
  "Title" TEXT NOT NULL,
  "Body" TEXT NOT NULL,
  "ImageVersion" INTEGER NOT NULL,
  "Deleted" BOOL NOT NULL DEFAULT 0
);

CREATE TABLE "PaymentMargins" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL UNIQUE,
  "NightMode" BOOL NOT NULL DEFAULT 0,
  "NightValue" FLOAT NOT NULL,
  "StartTime" TEXT NOT NULL,
  "EndTime" TEXT NOT NULL,
  "HolidayMode" BOOL NOT NULL DEFAULT 0,
  "HolidayValue" FLOAT NOT NULL
);

CREATE TABLE "Payments" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "CorvaneID" INTEGER,
  "ProviderID" INTEGER NOT NULL,
  "AcceptedAmount" FLOAT NOT NULL,
  "AccountedAmount" FLOAT NOT NULL,
  "Cost" INTEGER NOT NULL,
  "PaymentData" TEXT NOT NULL,
  "StateCode" INTEGER NOT NULL,
  "Status" INTEGER NOT NULL,
  "DateCreated" DATETIME NOT NULL,
  "DateUpdated" DATETIME,
  "Cancelled" BOOL NOT NULL DEFAULT 0,
  "NextProcessingTime" DATETIME,
  "TimesProcessed" INTEGER,
  "EncashmentID" INTEGER,
  "FiscalSale" INTEGER NOT NULL DEFAULT 0,
  "FiscalSaleDate" DATETIME,
  "FiscalSaleOwner" TEXT
);

CREATE TABLE "Providers" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ProviderID" INTEGER NOT NULL UNIQUE,
  "Name" TEXT NOT NULL,
  "Group" INTEGER,
  "ImageVersion" INTEGER NOT NULL,
  "SupportPhone" TEXT,
  "Message" TEXT,
  "ReceiptMessage" TEXT,
  "MinAmount" FLOAT NOT NULL,
  "MaxAmount" FLOAT NOT NULL,
  "RoundAmount" INTEGER NOT NULL DEFAULT 0,
  "MinTax" INTEGER NOT NULL,
  "MinTaxPercents" FLOAT NOT NULL,
  "FixedTax" INTEGER NOT NULL,
  "MaxTaxPercents" FLOAT NOT NULL,
  "DefaultTax" FLOAT NOT NULL,
  "PayCost" INTEGER NOT NULL,
  "PayCostPercents" FLOAT NOT NULL,
  "PayCostAppend" INTEGER NOT NULL,
  "PaymentFields" TEXT NOT NULL,
  "CheckPayData" BOOL NOT NULL DEFAULT 0,
  "Deleted" BOOL NOT NULL DEFAULT 0,
  "HasNoCommissionGate" BOOL NOT NULL DEFAULT 0,
  "Abandon" BOOL NOT NULL DEFAULT 0,
  "MaxTax" INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE "Roles" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "Name" TEXT NOT NULL UNIQUE,
  "Description" TEXT,
  "Deleted" BOOL NOT NULL
);

CREATE TABLE "Users" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "Name" TEXT NOT NULL UNIQUE,
  "Password" TEXT NOT NULL,
  "FirstName" TEXT,
  "Surname" TEXT,
  "LastName" TEXT,
  "Position" TEXT NOT NULL,
  "RoleID" INTEGER NOT NULL,
  "Deleted" BOOL NOT NULL
);

CREATE TABLE "Permissions" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "RoleID" INTEGER NOT NULL,
  "ObjectName" TEXT NOT NULL,
  "PermissionFlags" INTEGER NOT NULL
);

INSERT INTO "Permissions" ("RoleID", "ObjectName", "PermissionFlags") VALUES (1, 'Settings', 3);

INSERT INTO "Permissions" ("RoleID", "ObjectName", "PermissionFlags") VALUES (1, 'Payments', 3);

INSERT INTO "Permissions" ("RoleID", "ObjectName", "PermissionFlags") VALUES (1, 'Balance', 3);

INSERT INTO "Permissions" ("RoleID", "ObjectName", "PermissionFlags") VALUES (1, 'Statistics', 3);

INSERT INTO "Permissions" ("RoleID", "ObjectName", "PermissionFlags") VALUES (1, 'Printing', 3);

INSERT INTO "Permissions" ("RoleID", "ObjectName", "PermissionFlags") VALUES (1, 'Encashment', 3);

CREATE TABLE "AgentInfo" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "Name" TEXT NOT NULL,
  "Address" TEXT NOT NULL,
  "TaxCode" TEXT,
  "Phone" TEXT,
  "PhoneTime" TEXT
);

CREATE TABLE "Cryptokeys" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "AgentPrivateKey" TEXT NOT NULL,
  "AgentPublicKey" TEXT NOT NULL,
  "ServerPublicKey" TEXT NOT NULL
);

CREATE TABLE "Encashments" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "StartDate" DATETIME NOT NULL UNIQUE,
  "EndDate" DATETIME,
  "Amount" FLOAT NOT NULL,
  "Profit" FLOAT NOT NULL
);
