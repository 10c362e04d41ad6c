#include <toolkit/testing/ToolkitTesting.h>

#include <QWidget>

bool SaveWidgetPng(QWidget* W, const QString& Path) {
    return W->grab().save(Path, "PNG");
}

TApplication& TestApplication() {
    if (TApplication* Existing = TApplication::Instance()) {
        return *Existing;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int Argc = 1;
    static char Name[] = "kolm_test";
    static char* Argv[] = {Name, nullptr};
    // Deliberately never destroyed: tests share it until the process ends.
    static TApplication* App = new TApplication(Argc, Argv);
    App->SetTitle("KolmTest");
    return *App;
}

TErrorCapture::TErrorCapture() {
    fPrevious = Application().SetErrorSink([this](const QString& Text) { fTexts.append(Text); });
}

TErrorCapture::~TErrorCapture() {
    Application().SetErrorSink(std::move(fPrevious));
}
