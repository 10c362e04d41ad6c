// The window of Streamgrab: host, rate, scan, range and duration, the "Acquire" button, the
// running byte count and the log of the last run. A click runs one whole capture inside the
// handler, letting the toolkit handle pending messages between polls of the device library.
#pragma once

#include <capture/CaptureRun.h>
#include <toolkit/KolmToolkit.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <memory>

namespace streamgrab {

class TForm1 : public TForm, private TRunView {
public:
    // Os: the system services to use; none: the real ones.
    explicit TForm1(const TVarnKolmApi& Lib, TOsApi* Os = nullptr);
    ~TForm1() override;

    void FormCreate();
    void Button1Click();
    bool RunInProgress() const { return fRun.Running(); }
    const std::string& CaptureFile() const { return fRun.FileName(); }
    const TCaptureDescription& Description() const { return fRun.Description(); }

    QGroupBox* GroupBox1;
    QLineEdit* HostEdit;
    QWidget* Panel1;
    QGroupBox* GroupBox2;
    QLineEdit* RateEdit;
    QCheckBox* ScanCheck;
    QGroupBox* GroupBox3;
    QComboBox* RangeCombo;
    QGroupBox* GroupBox4;
    QLineEdit* TimeEdit;
    QWidget* Panel2;
    QPushButton* Button1;
    QLabel* ResultLabel;
    TMemo* ResultMemo;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

private:
    // TRunView
    void ClearLog() override;
    void AppendLog(const std::string& Line) override;
    void ShowProgress(std::uint64_t Bytes) override;
    void ClearProgress() override;
    void ProcessMessages() override;
    std::string FloatToStr(double Value) override;
    // The running count's label, read out by a screen reader as it changes.
    void ShowResult(const std::string& Text);

    std::unique_ptr<TOsApi> fOwnOs;
    TCaptureRun fRun;
    bool bCloseAfterRun = false;
    bool bCentred = false;
};

} // namespace streamgrab
