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
    bool ReportError(const std::string& Name, std::uint32_t ErrorCode) {
        return fRun.ReportError(Name, ErrorCode);
    }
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
    void ShowProgress(const std::string& Text) override;
    void ProcessMessages() override;
    std::int32_t StrToInt(const std::string& Text) override;
    double StrToFloat(const std::string& Text) override;
    std::string FloatToStr(double Value) override;

    std::unique_ptr<TOsApi> fOwnOs;
    TCaptureRun fRun;
    bool bCloseAfterRun = false;
    bool bCentred = false;
};

} // namespace streamgrab
