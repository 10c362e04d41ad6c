#include <streamgrab/MainUnit.h>

#include <QAccessible>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

namespace streamgrab {

namespace {

// The window's outer size is 304 x 283; this is its client area inside a usual dialog frame.
constexpr int KClientWidth = 288;
constexpr int KClientHeight = 244;

template <class T> T* Named(T* Widget, const char* ObjectName, const char* AccessibleName) {
    Widget->setObjectName(ObjectName);
    if (AccessibleName != nullptr) {
        Widget->setAccessibleName(AccessibleName);
    }
    return Widget;
}

} // namespace

TForm1::TForm1(const TVarnKolmApi& Lib, TOsApi* Os)
    : fOwnOs(Os == nullptr ? std::make_unique<TPosixOsApi>() : nullptr),
      fRun(Lib, Os == nullptr ? *fOwnOs : *Os, *this) {
    setObjectName("Form1");
    setWindowTitle("Streamgrab");
    SetClientSize(KClientWidth, KClientHeight);

    auto* Dock = new TAlignLayout(this);
    GroupBox1 = Named(new QGroupBox("Host IP/Name"), "GroupBox1", nullptr);
    Dock->AlignTop(GroupBox1, 44);
    HostEdit = Named(new QLineEdit("127.0.0.1", GroupBox1), "HostEdit", "Host IP/Name");
    HostEdit->setGeometry(8, 16, KClientWidth - 16, 23);
    // The host box keeps its margins when the window is widened or narrowed.
    GroupBox1->installEventFilter(this);

    Panel1 = Named(new QWidget, "Panel1", nullptr);
    Dock->AlignTop(Panel1, 44);
    auto* Row = new TAlignLayout(Panel1);
    GroupBox2 = Named(new QGroupBox("Rate(Hz)"), "GroupBox2", nullptr);
    Row->AlignLeft(GroupBox2, 144);
    RateEdit = Named(new QLineEdit("10000", GroupBox2), "RateEdit", "Rate(Hz)");
    RateEdit->setGeometry(8, 16, 64, 23);
    ScanCheck = Named(new QCheckBox("Scan", GroupBox2), "ScanCheck", "Scan");
    ScanCheck->setGeometry(80, 18, 58, 19);
    ScanCheck->setChecked(true);
    GroupBox3 = Named(new QGroupBox("Range"), "GroupBox3", nullptr);
    Row->AlignLeft(GroupBox3, 72);
    RangeCombo = Named(new QComboBox(GroupBox3), "RangeCombo", "Range");
    RangeCombo->addItems({QString::fromUtf8("\u00B110V"), QString::fromUtf8("\u00B15V"),
                          QString::fromUtf8("\u00B12V"), QString::fromUtf8("\u00B11V"), "0-10V",
                          "0-5V", "0-2V", "0-1V"});
    RangeCombo->setEditable(false);
    RangeCombo->setGeometry(6, 16, 60, 23);
    GroupBox4 = Named(new QGroupBox("Time(s)"), "GroupBox4", nullptr);
    Row->AlignLeft(GroupBox4, 64);
    TimeEdit = Named(new QLineEdit("3", GroupBox4), "TimeEdit", "Time(s)");
    TimeEdit->setGeometry(8, 16, 48, 23);

    Panel2 = Named(new QWidget, "Panel2", nullptr);
    Dock->AlignTop(Panel2, 40);
    Button1 = Named(new QPushButton("Acquire", Panel2), "Button1", "Acquire");
    Button1->setGeometry(8, 8, 80, 24);
    ConnectClick(Button1, [this] { Button1Click(); });

    ResultLabel = Named(new QLabel, "ResultLabel", "Result");
    ResultLabel->setAlignment(Qt::AlignCenter);
    Dock->AlignTop(ResultLabel, QFontMetrics(ResultLabel->font()).height());
    ResultMemo = Named(new TMemo(/*ReadOnly=*/true), "ResultMemo", "Log");
    Dock->AlignClient(ResultMemo);

    setTabOrder(HostEdit, RateEdit);
    setTabOrder(RateEdit, ScanCheck);
    setTabOrder(ScanCheck, RangeCombo);
    setTabOrder(RangeCombo, TimeEdit);
    setTabOrder(TimeEdit, Button1);
    setTabOrder(Button1, ResultMemo);
    // The label takes no focus; the group boxes and panels never do.
    ResultLabel->setFocusPolicy(Qt::NoFocus);

    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
    RangeCombo->setCurrentIndex(0);
}

void TForm1::Button1Click() {
    // A second click while a run is in progress (reached through the run's own message handling)
    // must not start a run inside the run.
    if (fRun.Running()) {
        return;
    }
    Button1->setEnabled(false);
    struct TAfterRun {
        TForm1& Form;
        ~TAfterRun() {
            Form.Button1->setEnabled(true);
            if (Form.bCloseAfterRun) {
                Form.bCloseAfterRun = false;
                Form.close();
            }
        }
    } AfterRun{*this};
    // No port: the library connects on its own one (ConnectA), as the maker's library does; no
    // silence bound: the run polls until its time is up.
    TCaptureRequest Request;
    Request.HostText = HostEdit->text().toStdString();
    Request.bScan = ScanCheck->isChecked();
    Request.RangeIndex = RangeCombo->currentIndex();
    // A typing error goes to the error box with the log already cleared, the rate's before the
    // time's; a range outside the list is the run's to say, before the time is read.
    ClearLog();
    Request.RateHz = ::StrToInt(RateEdit->text().toStdString());
    if (Request.RangeIndex >= 0 && Request.RangeIndex < static_cast<int>(RangeTable().size())) {
        Request.Seconds =
            ::StrToFloat(TimeEdit->text().toStdString(), TApplication::DecimalSeparator());
    }
    fRun.Execute(Request);
}

bool TForm1::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == GroupBox1 && Event->type() == QEvent::Resize) {
        HostEdit->setGeometry(8, 16, GroupBox1->width() - 16, 23);
    }
    return TForm::eventFilter(Watched, Event);
}

void TForm1::closeEvent(QCloseEvent* Event) {
    if (fRun.Running()) {
        // The run lives inside the click handler further down this stack: let it end through its
        // end steps, then close from there.
        fRun.RequestStop();
        bCloseAfterRun = true;
        Event->ignore();
        return;
    }
    TForm::closeEvent(Event);
}

void TForm1::showEvent(QShowEvent* Event) {
    TForm::showEvent(Event);
    if (!bCentred) {
        bCentred = true;
        if (const QScreen* Screen = this->screen()) {
            QRect Frame = frameGeometry();
            Frame.moveCenter(Screen->availableGeometry().center());
            move(Frame.topLeft());
        }
    }
}

void TForm1::ClearLog() {
    ResultMemo->Clear();
}

void TForm1::AppendLog(const std::string& Line) {
    ResultMemo->AppendLine(Line);
}

void TForm1::ShowProgress(std::uint64_t Bytes) {
    ShowResult(WroteText(Bytes));
}

void TForm1::ClearProgress() {
    ShowResult("");
}

void TForm1::ShowResult(const std::string& Text) {
    ResultLabel->setText(QString::fromStdString(Text));
    ExposeLabelText(ResultLabel, "Result"); // a screen reader hears the progress, not only "Result"
    ResultLabel->repaint();
}

void TForm1::ProcessMessages() {
    Application().ProcessMessages();
}

std::string TForm1::FloatToStr(double Value) {
    return ::FloatToStr(Value, TApplication::DecimalSeparator());
}

} // namespace streamgrab
