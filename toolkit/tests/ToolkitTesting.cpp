/*
 * Gives tests one application per process, a way to catch error box texts, and a view of widgets
 * as assistive technology and the Tab key meet them. TErrorCapture works through the application's
 * error sink, which is shared state: it puts its own in on construction and the former one back on
 * destruction. AccessibleDifferences reads each control through AccessibleFacts and compares the
 * result with the test's list.
 */
#include <toolkit/testing/ToolkitTesting.h>

#include <QAccessibleActionInterface>
#include <QWidget>

bool SaveWidgetPng(QWidget* W, const QString& Path) {
    return W->grab().save(Path, "PNG");
}

TApplication& TestApplication() {
    if (TApplication* Existing = TApplication::Instance()) {
        return *Existing;
    }
    // Qt reads this variable while the application is constructed, so it must be set first. A
    // variable set to nothing counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt keeps referring to argc and argv for the application's whole life, so they must not be
    // locals.
    static int Argc = 1;
    static char Name[] = "kolm_test";
    static char* Argv[] = {Name, nullptr};
    // Deliberately never destroyed: tests share it until the process ends.
    static TApplication* App = new TApplication(Argc, Argv);
    App->SetTitle("KolmTest");
    return *App;
}

TErrorCapture::TErrorCapture() {
    // The sink holds this, so captures that overlap must end in reverse order of their creation.
    fPrevious = Application().SetErrorSink([this](const QString& Text) { fTexts.append(Text); });
}

TErrorCapture::~TErrorCapture() {
    Application().SetErrorSink(std::move(fPrevious));
}

TAccessibleFacts AccessibleFacts(QWidget* W) {
    TAccessibleFacts Facts;
    QAccessibleInterface* Acc = QAccessible::queryAccessibleInterface(W);
    if (Acc == nullptr) {
        return Facts;
    }
    Facts.Name = Acc->text(QAccessible::Name);
    Facts.Role = Acc->role();
    if (QAccessibleActionInterface* Actions = Acc->actionInterface()) {
        Facts.Actions = Actions->actionNames();
    }
    Facts.bCheckable = Acc->state().checkable;
    Facts.bChecked = Acc->state().checked;
    return Facts;
}

QStringList AccessibleDifferences(QWidget* Window,
                                  const std::vector<TAccessibleControl>& Controls) {
    QStringList Differences;
    auto Differ = [&](const QString& Control, const QString& What, const QString& Shown,
                      const QString& Listed) {
        if (Shown != Listed) {
            // The four-argument arg() substitutes in one pass, so a "%1" inside a control's name
            // stays as it is.
            Differences << QString("%1: %2 %3, listed %4").arg(Control, What, Shown, Listed);
        }
    };
    for (const TAccessibleControl& C : Controls) {
        auto* W = Window->findChild<QWidget*>(C.ObjectName);
        if (W == nullptr) {
            Differences << C.ObjectName + ": no such control";
            continue;
        }
        const TAccessibleFacts Facts = AccessibleFacts(W);
        Differ(C.ObjectName, "name", Facts.Name, C.Name);
        Differ(C.ObjectName, "role", QString::number(Facts.Role), QString::number(C.Role));
        Differ(C.ObjectName, "actions", "(" + Facts.Actions.join(", ") + ")",
               "(" + C.Actions.join(", ") + ")");
        Differ(C.ObjectName, "checkable", Facts.bCheckable ? "yes" : "no",
               C.bCheckable ? "yes" : "no");
    }
    return Differences;
}

bool DoAccessibleAction(QWidget* W, const QString& ActionName) {
    QAccessibleInterface* Acc = QAccessible::queryAccessibleInterface(W);
    QAccessibleActionInterface* Actions = Acc != nullptr ? Acc->actionInterface() : nullptr;
    // doAction returns nothing, so the name is checked beforehand.
    if (Actions == nullptr || !Actions->actionNames().contains(ActionName)) {
        return false;
    }
    Actions->doAction(ActionName);
    return true;
}

QStringList TabOrder(QWidget* Window) {
    QStringList Names;
    // The focus chain is a ring, so the walk ends back at Window, which is not listed itself.
    for (QWidget* W = Window->nextInFocusChain(); W != Window; W = W->nextInFocusChain()) {
        // Tests one bit: StrongFocus (11) contains TabFocus (1), ClickFocus (2) does not.
        if ((W->focusPolicy() & Qt::TabFocus) != 0) {
            Names << W->objectName();
        }
    }
    return Names;
}
