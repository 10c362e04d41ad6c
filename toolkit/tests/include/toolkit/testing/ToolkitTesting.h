#pragma once
// Test-only API of the windowing layer: the shared offscreen application, error box texts
// collected instead of shown, and pictures of widgets. Linked into tests and benchmarks only
// (kolm::toolkit_testing).

#include <QAccessible>
#include <QString>
#include <QStringList>

#include <toolkit/KolmToolkit.h>

#include <ostream>
#include <vector>

class QWidget;

// Readable QString failures in tests (found by the test framework's printer).
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& S, std::ostream* Os) {
    *Os << '"' << S.toStdString() << '"';
}
QT_END_NAMESPACE

// Renders a widget (and its children) into a PNG file; returns whether it was written.
bool SaveWidgetPng(QWidget* W, const QString& Path);

// The process's application for tests, created on first use on the offscreen platform (unless
// QT_QPA_PLATFORM is set) with the title "KolmTest"; it lives until the process ends.
TApplication& TestApplication();

// While it exists, error box texts are collected instead of shown.
class TErrorCapture {
public:
    TErrorCapture();
    ~TErrorCapture();
    TErrorCapture(const TErrorCapture&) = delete;
    TErrorCapture& operator=(const TErrorCapture&) = delete;

    const QStringList& Texts() const { return fTexts; }
    void Clear() { fTexts.clear(); }

private:
    QStringList fTexts;
    TApplication::TErrorSink fPrevious;
};

// What assistive technology gets of a widget through Qt's accessibility interfaces.
struct TAccessibleFacts {
    QString Name;
    QAccessible::Role Role = QAccessible::NoRole;
    QStringList Actions; // of its action interface, in the order offered
    bool bCheckable = false;
    bool bChecked = false;
};
TAccessibleFacts AccessibleFacts(QWidget* W);

// What a control of a window should show assistive technology.
struct TAccessibleControl {
    QString ObjectName;
    QString Name;
    QAccessible::Role Role = QAccessible::NoRole;
    QStringList Actions;
    bool bCheckable = false;
};

// Where the window's controls show assistive technology something else than listed, one line
// each ("OffsetList: actions (SetFocus), listed ()"); empty when every control agrees.
QStringList AccessibleDifferences(QWidget* Window, const std::vector<TAccessibleControl>& Controls);

// Runs one accessible action of a widget, as assistive technology would; false when the widget
// does not offer it.
bool DoAccessibleAction(QWidget* W, const QString& ActionName);

// The widgets of a window that Tab can reach, by object name, in the order Tab visits them
// (hidden and disabled ones at the place they take when shown and enabled).
QStringList TabOrder(QWidget* Window);
