/*
 * Checks and edits one payment field. PaymentFieldRules holds the parsed definition and owns the
 * validator built from its expression, so a value can be checked without a widget. PaymentField
 * places the prefix label left of the caption and line edit, installs that validator on the line
 * edit and routes value conversions through the rules. A refused keystroke shows the validator's
 * reason as a tooltip under the box.
 */
#include "paymentfield.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpacerItem>
#include <QToolTip>
#include <QVBoxLayout>

#include "paymentfieldvalidator.h"

const QString PaymentField::kClearTitle = QStringLiteral("Очистка полей");
const QString PaymentField::kClearQuestion = QStringLiteral("Введенные данные будут удалены. Очистить поля?");

PaymentFieldRules::PaymentFieldRules(const PaymentFieldDefinition& definition)
    : definition(definition),
      validator(definition.hasExpression ? new PaymentFieldValidator(definition.expression)
                                         : new PaymentFieldValidator())
{
}

PaymentFieldRules::~PaymentFieldRules()
{
    // Copying is deleted, so this is the only delete of the validator.
    delete validator;
}

bool PaymentFieldRules::IsValid(const QString& text) const
{
    if (!PaymentFieldValidator::CharacterProblem(text).isEmpty())
        return false;
    const QStringList& list = definition.prefixList;
    // An empty list, or one whose first entry is empty, turns the rule off. With {"79","89"} and
    // allowList set, "7912" passes because its start "79" is listed; with allowList unset the same
    // text is refused.
    if (!list.isEmpty() && !list.first().isEmpty()) {
        // Only entries as long as the first one can equal the start taken.
        const QString start = text.left(list.first().size());
        const bool listed = list.contains(start);
        if (definition.allowList ? !listed : listed)
            return false;
    }
    // Only a whole match counts here, while typing also keeps a text that is the start of a match.
    return validator->Matches(text);
}

QString PaymentFieldRules::Value(const QString& text) const
{
    return definition.Value(text);
}

QString PaymentFieldRules::TextForValue(const QString& value) const
{
    return definition.InputForValue(value);
}

PaymentField::PaymentField(QString definitionLine, QWidget* parent)
    : QWidget(parent), rules(PaymentFieldDefinition::Parse(definitionLine))
{
    setObjectName(QStringLiteral("PaymentField"));
    setWindowTitle(QStringLiteral("Form"));
    resize(503, 78);
    setMaximumHeight(78);

    auto* horizontalLayout = new QHBoxLayout(this);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    auto* verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    // The expanding spacer pushes the prefix label down, level with the line edit rather than the
    // caption.
    verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    fieldPrefix = new QLabel(this);
    fieldPrefix->setObjectName(QStringLiteral("fieldPrefix"));
    fieldPrefix->setTextFormat(Qt::PlainText);
    verticalLayout_2->addWidget(fieldPrefix);
    horizontalLayout->addLayout(verticalLayout_2);

    auto* verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    fieldName = new QLabel(this);
    fieldName->setObjectName(QStringLiteral("fieldName"));
    fieldName->setTextFormat(Qt::PlainText);
    fieldName->setText(PaymentFieldDefinition::kDefaultCaption);
    verticalLayout->addWidget(fieldName);
    fieldBox = new QLineEdit(this);
    fieldBox->setObjectName(QStringLiteral("fieldBox"));
    verticalLayout->addWidget(fieldBox);
    horizontalLayout->addLayout(verticalLayout);

    const PaymentFieldDefinition& definition = rules.Definition();
    fieldName->setText(definition.caption);
    fieldPrefix->setText(definition.prefix);
    // Unconfigured fields still refuse what cannot be a payment value.
    fieldBox->setValidator(rules.Validator());
    // The line edit emits this when its validator refuses a keystroke.
    connect(fieldBox, &QLineEdit::inputRejected, this, &PaymentField::OnInputRejected);
}

PaymentField::~PaymentField()
{
    // The validator belongs to the rules, which go after the line edit: let
    // the line edit forget it first.
    fieldBox->setValidator(nullptr);
}

bool PaymentField::IsValid() const
{
    return rules.IsValid(fieldBox->text());
}

QString PaymentField::FieldName() const
{
    return fieldName->text();
}

QString PaymentField::Value() const
{
    return rules.Value(fieldBox->text());
}

QString PaymentField::Text() const
{
    return fieldBox->text();
}

void PaymentField::SetText(QString text)
{
    fieldBox->setText(text);
}

void PaymentField::SetValue(QString value)
{
    // Value done in reverse, so a refilled value does not show its prefix twice.
    fieldBox->setText(rules.TextForValue(value));
}

QString PaymentField::Prefix() const
{
    const PaymentFieldDefinition& definition = rules.Definition();
    // A prefix shown only on the label is no part of the value, so it reads as empty here.
    return definition.prepend ? definition.prefix : QString();
}

bool PaymentField::AnyTyped(const QList<PaymentField*>& fields, std::initializer_list<const QLineEdit*> boxes)
{
    // The first nonempty text ends the search; no fields and no boxes give false.
    for (const PaymentField* field : fields) {
        if (!field->Text().isEmpty())
            return true;
    }
    for (const QLineEdit* box : boxes) {
        if (!box->text().isEmpty())
            return true;
    }
    return false;
}

void PaymentField::Clear()
{
    fieldBox->clear();
}

void PaymentField::FocusInput()
{
    fieldBox->setFocus();
    fieldBox->setCursorPosition(0);
}

void PaymentField::SetEnabled(bool enabled)
{
    fieldBox->setEnabled(enabled);
}

QString PaymentField::CharacterProblem() const
{
    return PaymentFieldValidator::CharacterProblem(fieldBox->text());
}

void PaymentField::OnInputRejected()
{
    // The reason is empty when the expression alone refused, and then nothing is shown; otherwise
    // the tooltip appears at the box's bottom-left corner.
    lastRejection = rules.Validator()->LastRejection();
    if (!lastRejection.isEmpty())
        QToolTip::showText(fieldBox->mapToGlobal(QPoint(0, fieldBox->height())), lastRejection, fieldBox);
}

#include "moc_paymentfield.cpp"
