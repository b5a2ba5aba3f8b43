#ifndef PAYMENTFIELD_H
#define PAYMENTFIELD_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <initializer_list>

#include "common/paymentfielddefinition.h"

class QLabel;
class QLineEdit;
class PaymentFieldValidator;

// The rules of one field without its widget, so windowless code (the
// headless registration, tests) can check a value the same way.
class PaymentFieldRules
{
public:
    explicit PaymentFieldRules(const PaymentFieldDefinition& definition);
    ~PaymentFieldRules();
    PaymentFieldRules(const PaymentFieldRules&) = delete;
    PaymentFieldRules& operator=(const PaymentFieldRules&) = delete;

    // The list rule, then the whole-text match; false for a value whose
    // characters cannot be a payment value.
    bool IsValid(const QString& text) const;
    // The value that goes into the payment data: the prefix before the text
    // when it is to be prepended.
    QString Value(const QString& text) const;
    // The input that gives a stored value: the prefix is taken off only when
    // the value really starts with it.
    QString TextForValue(const QString& value) const;

    const PaymentFieldDefinition& Definition() const { return definition; }
    PaymentFieldValidator* Validator() const { return validator; }

private:
    PaymentFieldDefinition definition;
    PaymentFieldValidator* validator = nullptr;
};

// The input of one payment field: its caption above a line edit, and the
// prefix (when the description gives one) level with the input on its left.
class PaymentField : public QWidget
{
    Q_OBJECT

public:
    PaymentField(QString definitionLine, QWidget* parent = nullptr);
    ~PaymentField() override;

    // "Очистить" of the payment windows empties what was typed only when the
    // operator says so ("Нет" by default); an empty form clears silently.
    static const QString kClearTitle;     // "Очистка полей"
    static const QString kClearQuestion;  // "Введенные данные будут удалены. Очистить поля?"
    // Whether anything is typed in the fields or the boxes.
    static bool AnyTyped(const QList<PaymentField*>& fields, std::initializer_list<const QLineEdit*> boxes);

    bool IsValid() const;
    // The caption label's text.
    QString FieldName() const;
    // The prefix and the input when the prefix is prepended, else the input.
    QString Value() const;
    // The input as typed.
    QString Text() const;
    void SetText(QString text);
    // Puts a stored value back: the prefix is stripped only when the value
    // starts with it.
    void SetValue(QString value);
    // The prefix when it is prepended, else empty.
    QString Prefix() const;
    void Clear();
    void FocusInput();
    void SetEnabled(bool enabled);

    // Why the input's characters cannot be a payment value; empty when they can.
    QString CharacterProblem() const;
    // The reason shown for the last refused keystroke (empty when the
    // expression alone refused it).
    QString LastRejection() const { return lastRejection; }
    const PaymentFieldDefinition& Definition() const { return rules.Definition(); }
    QLineEdit* Input() const { return fieldBox; }

private:
    void OnInputRejected();

    PaymentFieldRules rules;
    QLabel* fieldName = nullptr;
    QLabel* fieldPrefix = nullptr;
    QLineEdit* fieldBox = nullptr;
    QString lastRejection;
};

#endif // PAYMENTFIELD_H
