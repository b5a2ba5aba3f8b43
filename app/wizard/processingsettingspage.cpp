/*
 * Builds the first wizard page. One group holds the server group combo, the proxy address and
 * port, the proxy login and password, and the proxy type. A second group holds a warning text. The
 * page keeps no values itself: each widget is registered as a wizard field, and later pages read
 * the values by field name. Two local helpers build the line edits and the labelled columns the
 * rows are made of.
 */
#include "processingsettingspage.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "shellservices.h"

namespace {

// Each edit gets height 27, the same as the server combo, so the rows line up.
QLineEdit* MakeEdit(const char* name, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setFixedHeight(27);
    edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return edit;
}

// The returned layout has no parent until the caller adds it to another layout, which takes it
// over. Only the label is parented here; the field keeps its own parent.
QVBoxLayout* LabelOver(const char* labelName, const QString& text, QWidget* field, QWidget* parent)
{
    auto* column = new QVBoxLayout;
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(labelName));
    column->addWidget(label);
    column->addWidget(field);
    return column;
}

} // namespace

ProcessingSettingsPage::ProcessingSettingsPage(QWidget* parent) : QWizardPage(parent)
{
    setObjectName(QStringLiteral("ProcessingSettingsPage"));
    resize(660, 408);
    setWindowIcon(QIcon(QStringLiteral(":/icons/images/logo.png")));
    setTitle(QStringLiteral("Шаг 1 из 4"));
    setSubTitle(QStringLiteral("Параметры процессинга"));

    auto* layout = new QVBoxLayout(this);

    auto* group = new QGroupBox(QStringLiteral("Параметры процессинга"), this);
    group->setObjectName(QStringLiteral("networkAndProcessingGroupBox"));
    group->setFixedHeight(287);
    auto* groupLayout = new QVBoxLayout(group);
    // Only the top margin changes, to 15; the other three keep the style's values.
    groupLayout->setContentsMargins(groupLayout->contentsMargins().left(), 15,
                                    groupLayout->contentsMargins().right(), groupLayout->contentsMargins().bottom());

    processingUrlBox = new QComboBox(group);
    processingUrlBox->setObjectName(QStringLiteral("processingUrlBox"));
    processingUrlBox->setFixedHeight(27);
    groupLayout->addLayout(LabelOver("processingUrlLabel", QStringLiteral("Процессинг"), processingUrlBox, group));

    proxyAddressBox = MakeEdit("proxyAddressBox", group);
    proxyPortBox = MakeEdit("proxyPortBox", group);
    auto* proxyRow = new QHBoxLayout;
    proxyRow->addLayout(LabelOver("proxyAddressLabel", QStringLiteral("Прокси-сервер"), proxyAddressBox, group));
    proxyRow->addLayout(LabelOver("proxyPortLabel", QStringLiteral("Порт"), proxyPortBox, group));
    proxyRow->addStretch();
    groupLayout->addLayout(proxyRow);

    proxyLoginBox = MakeEdit("proxyLoginBox", group);
    proxyPasswordBox = MakeEdit("proxyPasswordBox", group);
    proxyPasswordBox->setEchoMode(QLineEdit::Password);
    auto* loginRow = new QHBoxLayout;
    loginRow->addLayout(LabelOver("proxyLoginLabel", QStringLiteral("Логин на прокси"), proxyLoginBox, group));
    loginRow->addLayout(LabelOver("proxyPasswordLabel", QStringLiteral("Пароль"), proxyPasswordBox, group));
    loginRow->addStretch();
    groupLayout->addLayout(loginRow);

    proxyTypeBox = new QComboBox(group);
    proxyTypeBox->setObjectName(QStringLiteral("proxyTypeBox"));
    proxyTypeBox->setMaximumWidth(220);
    QVBoxLayout* typeColumn = LabelOver("proxyTypeLabel", QStringLiteral("Тип прокси"), proxyTypeBox, group);
    // Item 0 is the label, because LabelOver adds the label before the field.
    typeColumn->itemAt(0)->widget()->setMaximumWidth(100);
    groupLayout->addLayout(typeColumn);
    layout->addWidget(group);

    auto* help = new QGroupBox(QStringLiteral("Описание"), this);
    help->setObjectName(QStringLiteral("helpGroupBox"));
    help->setMinimumHeight(94);
    auto* helpLayout = new QVBoxLayout(help);
    auto* hint = new QLabel(QStringLiteral("Внимание! Некорректные параметры процессинга приведут к полной "
                                           "неработоспособности приложения. Рекомендуется использовать "
                                           "значения по умолчанию."),
                            help);
    hint->setObjectName(QStringLiteral("hintLabel"));
    hint->setWordWrap(true);
    helpLayout->addWidget(hint);
    layout->addWidget(help);

    // A QComboBox field carries its currentIndex, so "processingUrl" and "proxyType" hold indexes,
    // not text. The line edit fields carry their text.
    registerField(QStringLiteral("processingUrl"), processingUrlBox);
    registerField(QStringLiteral("proxyAddress"), proxyAddressBox);
    registerField(QStringLiteral("proxyPort"), proxyPortBox);
    registerField(QStringLiteral("proxyLogin"), proxyLoginBox);
    registerField(QStringLiteral("proxyPassword"), proxyPasswordBox);
    registerField(QStringLiteral("proxyType"), proxyTypeBox);

    // Without a shell the combo stays empty and its index stays -1, so the "processingUrl" field
    // reads -1.
    processingUrlBox->clear();
    if (Shell())
        processingUrlBox->insertItems(0, Shell()->ServerGroupNames());
    processingUrlBox->setCurrentIndex(0);

    // The item order matters: FirstRun::ProxyFromFields reads index 0 or less as SOCKS5 and
    // anything higher as HTTP.
    proxyTypeBox->insertItem(0, QStringLiteral("SOCKS5"), 0);
    proxyTypeBox->insertItem(1, QStringLiteral("HTTP"), 1);
    proxyTypeBox->setCurrentIndex(0);
}

#include "moc_processingsettingspage.cpp"
