#pragma once
// Test-only API of the windowing layer: the shared offscreen application, error box texts
// collected instead of shown, and pictures of widgets. Linked into tests and benchmarks only
// (kolm::toolkit_testing).

#include <QString>
#include <QStringList>

#include <toolkit/KolmToolkit.h>

class QWidget;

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
