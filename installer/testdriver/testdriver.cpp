/*
 * Plays a test script against the installer's own windows and logs what happens to a transcript.
 * FromEnvironment turns the script file into steps and message-box answers; the driver then takes
 * over the message-box service, and a zero-interval timer calls Tick, which runs steps in order
 * against the current window and records each newly shown top-level window. A step that cannot
 * proceed yet is retried on later ticks until its wait runs out; the first failure stops the
 * timer, and the destructor restores the previous service.
 */
#include "testdriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

namespace {

// A step may keep waiting for up to one minute, counted from the end of the previous step.
constexpr qint64 kStepWaitMs = 60000;
// A larger or unopenable script becomes the single step "unreadable-script", which fails on the
// first tick.
constexpr qint64 kMaxScriptBytes = 1 << 20;

int IdOf(const QWidget* widget)
{
    // Widgets without the property give -1.
    const QVariant value = widget->property("controlId");
    return value.isValid() ? value.toInt() : -1;
}

QString OneLine(QString text)
{
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    // Tabs and line breaks are removed so each field stays inside one tab-separated transcript
    // line.
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return text;
}

} // namespace

std::unique_ptr<TestDriver> TestDriver::FromEnvironment()
{
    const QString scriptPath = qEnvironmentVariable("SETROVA_TEST_SCRIPT");
    if (scriptPath.isEmpty())
        return nullptr;
    QFile script(scriptPath);
    QStringList steps;
    QList<int> answers;
    if (script.open(QIODevice::ReadOnly) && script.size() <= kMaxScriptBytes) {
        const QStringList lines = QString::fromUtf8(script.readAll()).split(QLatin1Char('\n'));
        for (QString line : lines) {
            line = line.trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                continue;
            // "answer" lines queue message-box replies in file order, apart from the steps; a
            // non-number gives 0.
            if (line.startsWith(QLatin1String("answer ")))
                answers.append(line.mid(7).trimmed().toInt());
            else
                steps.append(line);
        }
    } else {
        steps.append(QStringLiteral("unreadable-script"));
    }
    return std::unique_ptr<TestDriver>(
        new TestDriver(steps, answers, qEnvironmentVariable("SETROVA_TEST_TRANSCRIPT")));
}

TestDriver::TestDriver(QStringList steps, QList<int> answers, const QString& transcript)
    : m_steps(std::move(steps))
    , m_answers(std::move(answers))
    , m_transcript(transcript)
{
    // The transcript is appended to, and written unbuffered so each line reaches the file as it is
    // logged.
    if (!transcript.isEmpty())
        m_transcript.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    // The previous service is kept so the destructor can put it back.
    m_previous = winplat::SetMessageBoxService(this);
    m_stepStarted = QDateTime::currentMSecsSinceEpoch();
    m_timer.setInterval(0);  // at every pass of the program's event processing
    connect(&m_timer, &QTimer::timeout, this, &TestDriver::Tick);
    m_timer.start();
}

TestDriver::~TestDriver()
{
    winplat::SetMessageBoxService(m_previous);
    // Only the first unreached step is logged, and only when no failure was logged already.
    if (!m_failed && m_next < m_steps.size())
        Write({QStringLiteral("error"), m_steps.at(m_next), QStringLiteral("not reached")});
}

int TestDriver::Show(QWidget*, const QString& text, const QString& caption, unsigned type)
{
    // Queued answers come first; otherwise a yes/no box gets IDNO, an OK box IDOK and any other
    // type IDCANCEL, so MB_OKCANCEL gives IDCANCEL.
    int answer = winplat::IDOK;
    if (!m_answers.isEmpty())
        answer = m_answers.takeFirst();
    else if ((type & winplat::MB_TYPEMASK) == winplat::MB_YESNO)
        answer = winplat::IDNO;
    else if ((type & winplat::MB_TYPEMASK) != winplat::MB_OK)
        answer = winplat::IDCANCEL;
    Write({QStringLiteral("box"), OneLine(caption), OneLine(text), QString::number(type), QString::number(answer)});
    return answer;
}

void TestDriver::Tick()
{
    // A click can open a modal dialog whose event loop fires the timer inside RunStep; this guard
    // keeps Tick from running nested.
    if (m_busy)
        return;
    m_busy = true;
    NoteWindows();
    while (!m_failed && m_next < m_steps.size()) {
        // False means either a failure (m_failed set) or a step still waiting, such as a window
        // not yet shown.
        if (!RunStep(m_steps.at(m_next).split(QLatin1Char(' '), Qt::SkipEmptyParts))) {
            if (!m_failed && QDateTime::currentMSecsSinceEpoch() - m_stepStarted > kStepWaitMs)
                Fail(QStringLiteral("timed out"));
            break;
        }
        ++m_next;
        // The wait clock restarts for each step.
        m_stepStarted = QDateTime::currentMSecsSinceEpoch();
        NoteWindows();
    }
    m_busy = false;
}

void TestDriver::NoteWindows()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || m_seen.contains(w))
            continue;
        // m_seen makes each window logged once; hidden ones are logged when first visible.
        m_seen.append(w);
        Write({QStringLiteral("window"), QString::fromLatin1(w->metaObject()->className()), OneLine(w->windowTitle())});
    }
}

bool TestDriver::RunStep(const QStringList& step)
{
    const QString verb = step.value(0);
    if (verb == QLatin1String("window")) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // A window already taken is skipped, so a second "window X" waits for a new instance
            // of X.
            if (w->isVisible() && !m_taken.contains(w)
                && QString::fromLatin1(w->metaObject()->className()) == step.value(1)) {
                m_taken.append(w);
                m_current = w;
                return true;
            }
        }
        return false;
    }
    if (!m_current) {
        Fail(QStringLiteral("no current window"));
        return false;
    }
    if (verb == QLatin1String("close")) {
        m_current->close();
        return true;
    }
    // The second word must be a number; anything else ends in "no control".
    bool numeric = false;
    const int id = step.value(1).toInt(&numeric);
    QWidget* control = numeric ? Control(id) : nullptr;
    if (!control) {
        Fail(QStringLiteral("no control"));
        return false;
    }
    // Other control types log an empty text.
    if (verb == QLatin1String("text")) {
        QString text;
        if (auto* label = qobject_cast<QLabel*>(control))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(control))
            text = button->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(control))
            text = edit->text();
        Write({QStringLiteral("text"), QString::number(id), OneLine(text)});
        return true;
    }
    if (verb == QLatin1String("click")) {
        auto* button = qobject_cast<QAbstractButton*>(control);
        if (!button || !button->isEnabled()) {
            Fail(QStringLiteral("no enabled button"));
            return false;
        }
        button->click();
        return true;
    }
    if (verb == QLatin1String("check")) {
        auto* box = qobject_cast<QAbstractButton*>(control);
        if (!box || !box->isCheckable()) {
            Fail(QStringLiteral("no check box"));
            return false;
        }
        // Any word but "on" means off; the click happens only when the state differs, so the
        // button's signals fire as for a user.
        const bool on = step.value(2) == QLatin1String("on");
        if (box->isChecked() != on)
            box->click();
        return true;
    }
    if (verb == QLatin1String("edit")) {
        auto* edit = qobject_cast<QLineEdit*>(control);
        if (!edit) {
            Fail(QStringLiteral("no line edit"));
            return false;
        }
        // Words are rejoined with single spaces, so runs of spaces in the script collapse to one.
        const QString text = step.mid(2).join(QLatin1Char(' '));
        edit->setFocus();
        edit->selectAll();
        edit->insert(text);  // as typed: the edit's own change signals follow
        return true;
    }
    if (verb == QLatin1String("tab")) {
        auto* tabs = qobject_cast<QTabBar*>(control);
        const int index = step.value(2).toInt();
        if (!tabs || index < 0 || index >= tabs->count()) {
            Fail(QStringLiteral("no such tab"));
            return false;
        }
        tabs->setCurrentIndex(index);
        return true;
    }
    if (verb == QLatin1String("item")) {
        auto* tree = qobject_cast<QTreeWidget*>(control);
        // The last word is the state and the words between the id and it are the row text: "item 7
        // My Docs on" checks the first row, in tree order, whose first column reads "My Docs".
        const QString state = step.value(step.size() - 1);
        const QString text = step.mid(2, step.size() - 3).join(QLatin1Char(' '));
        if (tree) {
            for (QTreeWidgetItemIterator it(tree); *it; ++it) {
                if ((*it)->text(0) == text) {
                    (*it)->setCheckState(0, state == QLatin1String("on") ? Qt::Checked : Qt::Unchecked);
                    return true;
                }
            }
        }
        Fail(QStringLiteral("no such row"));
        return false;
    }
    if (verb == QLatin1String("select")) {
        auto* tree = qobject_cast<QTreeWidget*>(control);
        const QString text = step.mid(2).join(QLatin1Char(' '));
        if (tree) {
            for (QTreeWidgetItemIterator it(tree); *it; ++it) {
                if ((*it)->text(0) == text) {
                    tree->setCurrentItem(*it);
                    return true;
                }
            }
        }
        Fail(QStringLiteral("no such row"));
        return false;
    }
    Fail(QStringLiteral("unknown step"));
    return false;
}

QWidget* TestDriver::Control(int id) const
{
    // A visible child with the id wins; otherwise the first hidden one in findChildren order is
    // used.
    QWidget* hidden = nullptr;
    const QList<QWidget*> children = m_current->findChildren<QWidget*>();
    for (QWidget* child : children) {
        if (IdOf(child) != id)
            continue;
        if (child->isVisible())
            return child;
        if (!hidden)
            hidden = child;
    }
    return hidden;
}

void TestDriver::Write(const QStringList& fields)
{
    if (m_transcript.isOpen())
        m_transcript.write((fields.join(QLatin1Char('\t')) + QLatin1Char('\n')).toUtf8());
}

void TestDriver::Fail(const QString& reason)
{
    m_failed = true;
    // With the timer stopped, no later step is tried.
    m_timer.stop();
    Write({QStringLiteral("error"), m_steps.value(m_next), reason});
}

#include "moc_testdriver.cpp"
