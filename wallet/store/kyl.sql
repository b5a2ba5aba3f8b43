CREATE TABLE "Services" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ServiceID" INTEGER NOT NULL UNIQUE,
  "Disabled" BOOL NOT NULL DEFAULT 0,
  "Title" TEXT NOT NULL,
  "Group" INTEGER,
  "HasNoCommissionGate" BOOL NOT NULL DEFAULT 0,
  "CheckPayData" BOOL NOT NULL DEFAULT 0,
  "PaymentFields" TEXT NOT NULL,
  "MinAmount" INTEGER NOT NULL,
  "MaxAmount" INTEGER NOT NULL,
  "RoundAmount" INTEGER NOT NULL DEFAULT 0,
  "MinTax" INTEGER NOT NULL,
  "MinTaxPercents" FLOAT NOT NULL,
  "FixedTax" INTEGER NOT NULL,
  "MaxTax" FLOAT NOT NULL,
  "DefaultTax" FLOAT NOT NULL,
  "PayCost" INTEGER NOT NULL,
  "PayCostPercents" FLOAT NOT NULL,
  "PayCostAppend" INTEGER NOT NULL
);

CREATE TABLE "Taxes" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "ServiceID" INTEGER NOT NULL,
  "Threshold" FLOAT NOT NULL,
  "Type" BOOL NOT NULL,
  "Value" FLOAT NOT NULL
);

CREATE TABLE "DictionariesVersions" (
  "ID" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
  "Name" TEXT NOT NULL UNIQUE,
  "Version" INTEGER NOT NULL
);

CREATE TABLE "Groups" (
  "ID" INTEGER PRIMARY KEY NOT NULL UNIQUE,
  "Name" TEXT NOT NULL UNIQUE
);

INSERT INTO [DictionariesVersions] ([ID], [Name], [Version]) VALUES (1, "service", 0);
INSERT INTO [DictionariesVersions] ([ID], [Name], [Version]) VALUES (2, "commission", 0);
INSERT INTO [Groups] ([ID], [Name]) VALUES (1, "Сотовая связь");
INSERT INTO [Groups] ([ID], [Name]) VALUES (2, "Интернет/Телефон");
INSERT INTO [Groups] ([ID], [Name]) VALUES (3, "Кабельное ТВ");
INSERT INTO [Groups] ([ID], [Name]) VALUES (4, "Интернет-кошелек");
INSERT INTO [Groups] ([ID], [Name]) VALUES (5, "Сетевой маркетинг");
INSERT INTO [Groups] ([ID], [Name]) VALUES (6, "Банки");
INSERT INTO [Groups] ([ID], [Name]) VALUES (7, "Игры");
INSERT INTO [Groups] ([ID], [Name]) VALUES (8, "Социальные сети");
INSERT INTO [Groups] ([ID], [Name]) VALUES (9, "Развлечения");
INSERT INTO [Groups] ([ID], [Name]) VALUES (10, "Коммунальные платежи");
INSERT INTO [Groups] ([ID], [Name]) VALUES (11, "Гос. службы");
INSERT INTO [Groups] ([ID], [Name]) VALUES (12, "Прочие");
INSERT INTO [Groups] ([ID], [Name]) VALUES (13, "Товары и услуги");
INSERT INTO [Groups] ([ID], [Name]) VALUES (14, "Банковские услуги");
