#include <bitpanel/MainUnit.h>

#include <bitpanel/LevelPictures.h>
#include <convert/KolmConvert.h>
#include <protocol/KolmDataItems.h>

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTimer>

namespace bitpanel {

namespace {

// The window's outer size is 312 x 468 with the usual 8-pixel frame and 31-pixel title bar.
constexpr int KClientWidth = 312 - 2 * 8;
constexpr int KClientHeight = 468 - 31 - 8;
constexpr int KWindowLeft = 304, KWindowTop = 80;

// Left edge of bit k's column inside "Port A": bit 0 is the rightmost column.
constexpr int BitColumn(int Bit) {
    return 176 - 24 * Bit;
}

QString BitText(int Bit) {
    return QString::number(Bit);
}

// A group box whose caption sits in the top line of its frame, so that the controls placed
// from 16 pixels down clear both.
QGroupBox* MakeGroupBox(const QString& Name, const QString& Caption) {
    auto* Box = new QGroupBox(Caption);
    Box->setObjectName(Name);
    Box->setStyleSheet(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 3px;"
        " margin-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " left: 7px; padding: 0px 2px; }");
    return Box;
}

} // namespace

TLevelImage::TLevelImage(QWidget* Parent)
    : TImage(Parent), TAccessibleClick(QAccessible::Button, /*bToggles=*/true) {
    setFocusPolicy(Qt::StrongFocus);
}

void TLevelImage::AccessibleClick() {
    emit clicked();
}

void TLevelImage::keyPressEvent(QKeyEvent* E) {
    if (E->key() == Qt::Key_Space || E->key() == Qt::Key_Return || E->key() == Qt::Key_Enter) {
        E->accept();
        emit clicked();
        return;
    }
    TImage::keyPressEvent(E);
}

void TLevelImage::paintEvent(QPaintEvent* E) {
    TImage::paintEvent(E);
    if (!hasFocus()) {
        return;
    }
    QPainter P(this);
    QStyleOptionFocusRect Option;
    Option.initFrom(this);
    Option.rect = rect().adjusted(1, 1, -1, -1);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &Option, &P, this);
}

TOutButton::TOutButton(QWidget* Parent)
    : QToolButton(Parent), TAccessibleClick(QAccessible::Button, /*bToggles=*/true) {
    setCheckable(true);
    setText("Out");
    setToolButtonStyle(Qt::ToolButtonTextOnly);
}

void TOutButton::AccessibleClick() {
    // The button's own click: it latches or releases, then OutButtonClick runs.
    click();
}

void TOutButton::paintEvent(QPaintEvent*) {
    QStylePainter P(this);
    QStyleOptionToolButton Option;
    initStyleOption(&Option);
    // A latched button reads as pressed in at a glance, not only by a faint shade.
    if (isChecked()) {
        Option.palette.setColor(QPalette::Button, palette().color(QPalette::Button).darker(125));
    }
    P.drawComplexControl(QStyle::CC_ToolButton, Option);
}

TMainForm::TMainForm(std::uint16_t PortNum) : fPortNum(PortNum) {
    CreateControls();
    FormCreate();
}

TMainForm::~TMainForm() {
    FormDestroy();
}

void TMainForm::CreateControls() {
    setObjectName("MainForm");
    setWindowTitle("Kolm Register Vettor");
    SetClientSize(KClientWidth, KClientHeight);
    move(KWindowLeft, KWindowTop);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    auto* Align = new TAlignLayout(this);

    GroupBox1 = MakeGroupBox("GroupBox1", "Device Host/IP");
    Align->AlignTop(GroupBox1, 56);

    HostEdit = new QLineEdit("127.0.0.1", GroupBox1);
    HostEdit->setObjectName("HostEdit");
    HostEdit->setAccessibleName("Device Host/IP");
    HostEdit->setGeometry(10, 25, 102, 23);

    ConnectButton = new QPushButton("Connect", GroupBox1);
    ConnectButton->setObjectName("ConnectButton");
    ConnectButton->setGeometry(120, 23, 75, 25);
    ConnectClick(ConnectButton, [this] { ConnectButtonClick(); });

    DisconnectButton = new QPushButton("Disconnect", GroupBox1);
    DisconnectButton->setObjectName("DisconnectButton");
    DisconnectButton->setGeometry(203, 23, 75, 25);
    DisconnectButton->hide();
    ConnectClick(DisconnectButton, [this] { DisconnectButtonClick(); });

    LogMemo = new TMemo(/*ReadOnly=*/true);
    LogMemo->setObjectName("LogMemo");
    LogMemo->setAccessibleName("Log");

    GroupBox2 = MakeGroupBox("GroupBox2", "Port A");
    Align->AlignTop(GroupBox2, 96);
    Align->AlignClient(LogMemo);

    // Creation order is the declaration order, which is also the keyboard's tab order.
    for (int k = 0; k < 8; ++k) {
        auto* Image = new TLevelImage(GroupBox2);
        Image->setObjectName(QString("LevelImage%1").arg(k + 1));
        Image->setAccessibleName("Level " + BitText(k));
        Image->setAccessibleDescription("unknown");
        Image->setGeometry(BitColumn(k), 32, KLevelPictureSize, KLevelPictureSize);
        Image->Tag = k;
        ConnectSignal(Image, &TImage::clicked, [this, Image] { LevelImageClick(Image); });
        LevelImage[static_cast<std::size_t>(k)] = Image;
    }
    auto MakeOutButton = [this](int k) {
        auto* Button = new TOutButton(GroupBox2);
        Button->setObjectName(QString("OutButton%1").arg(k));
        Button->setAccessibleName("Out " + BitText(k));
        Button->setGeometry(BitColumn(k), 64, 24, 24);
        Button->Tag = k;
        ConnectClick(Button, [this, Button] { OutButtonClick(Button); });
        OutButton[static_cast<std::size_t>(k)] = Button;
    };
    MakeOutButton(0);
    for (int k = 7; k >= 0; --k) {
        auto* Label = new QLabel(BitText(k), GroupBox2);
        Label->setObjectName(QString("BitLabelA%1").arg(k));
        Label->setAlignment(Qt::AlignCenter);
        Label->setGeometry(BitColumn(k), 16, 24, 13);
        BitLabelA[static_cast<std::size_t>(k)] = Label;
    }
    for (int k = 1; k < 8; ++k) {
        MakeOutButton(k);
    }

    PollTime = new QTimer(this);
    PollTime->setObjectName("PollTime");
    PollTime->setInterval(100);
    ConnectSignal(PollTime, &QTimer::timeout, [this] { PollTimeTimer(); });

    LevelImages = {DrawLevelPicture(0), DrawLevelPicture(1)};

    OnMessage(AM_GOTBYTES, [this](std::intptr_t WParam) { AMGotBytes(WParam); });
}

void TMainForm::FormCreate() {
    // hInStrMutex exists with the form.
    Application().SetOnIdle([this](bool& Done) { IdleParseMessage(Done); });
    LogMemo->SetMemoryBound(TMemo::KLogMemoryBound);
    ClientSock = std::make_unique<TDClientSock>();
    ClientSock->OnGotData = [this](TDClientSock& Sender) { ClientSockGotData(Sender); };
    ClientSock->OnDisconnect = [this](TDClientSock& Sender) { ClientSockDisconnect(Sender); };
    LevelImageArr = LevelImage;
    OutButtonArr = OutButton;
    // Copies, so that the bitmaps stay the window's own.
    LevelLowPic = LevelImages[0].copy();
    LevelHighPic = LevelImages[1].copy();
    bRefreshLevels = true;
}

void TMainForm::FormDestroy() {
    // Freeing the connection waits for its threads; its handlers only post to this form.
    std::unique_ptr<TDClientSock> Sock = std::move(ClientSock);
    Sock.reset();
    if (TApplication* App = TApplication::Instance()) {
        App->SetOnIdle(nullptr);
    }
}

void TMainForm::ConnectButtonClick() {
    if (ConnectButton->isHidden()) {
        return;
    }
    if (ClientSock->Connected()) {
        try {
            ClientSock->Disconnect();
        } catch (...) {
        }
    }
    const std::uint32_t Status = ClientSock->ConnectTo(HostEdit->text().toStdString(), fPortNum);
    if (Status != 0) {
        LogMemo->AppendLine(QString("Error %1 from TClientSock.ConnectTo.").arg(Status));
        return;
    }
    bRefreshLevels = true;
    ReadPortRegs();
    PollTime->start();
    Application().SetOnIdle([this](bool& Done) { IdleParseMessage(Done); });
    HostEdit->setEnabled(false);
    DisconnectButton->show();
    ConnectButton->hide();
}

void TMainForm::DisconnectButtonClick() {
    if (DisconnectButton->isHidden()) {
        return;
    }
    ClientSock->Disconnect();
    Application().SetOnIdle(nullptr);
    PollTime->stop();
    HostEdit->setEnabled(true);
    ConnectButton->show();
    DisconnectButton->hide();
    for (int k = 0; k < 8; ++k) {
        ClearLevel(k);
    }
}

void TMainForm::PollTimeTimer() {
    ReadPortRegs();
}

void TMainForm::LevelImageClick(QObject* Sender) {
    const int Bit = static_cast<TLevelImage*>(Sender)->Tag;
    LevelBits ^= 1u << Bit;
    WriteLevelReg(LevelBits);
    bRefreshLevels = true;
}

void TMainForm::OutButtonClick(QObject* Sender) {
    std::uint32_t Dir = 0xFF;
    for (int i = 0; i < 8; ++i) {
        if (OutButtonArr[static_cast<std::size_t>(i)]->isChecked()) {
            Dir &= ~(1u << i);
        }
    }
    const int Bit = static_cast<TOutButton*>(Sender)->Tag;
    LevelBits |= 1u << Bit;
    WritePortRegs(Dir, LevelBits);
    bRefreshLevels = true;
}

void TMainForm::PostCommand(const TMessageItem& Msg) {
    ClientSock->PostSendStr(Msg.SaveToString());
}

void TMainForm::ReadPortRegs() {
    TMessageItem Msg;
    Msg.MID = MIDCommand;
    Msg.AddNewDataItem<TReadRegDataItem>().RegOff = RegOffPortADir;
    Msg.AddNewDataItem<TReadRegDataItem>().RegOff = RegOffPortALevel;
    PostCommand(Msg);
}

void TMainForm::WritePortRegs(std::uint32_t DirBits, std::uint32_t NewLevelBits) {
    TMessageItem Msg;
    Msg.MID = MIDCommand;
    auto& Dir = Msg.AddNewDataItem<TWriteRegDataItem>();
    Dir.RegOff = RegOffPortADir;
    Dir.SetRegData32(DirBits);
    auto& Level = Msg.AddNewDataItem<TWriteRegDataItem>();
    Level.RegOff = RegOffPortALevel;
    Level.SetRegData32(NewLevelBits);
    PostCommand(Msg);
}

void TMainForm::WriteLevelReg(std::uint32_t NewLevelBits) {
    TMessageItem Msg;
    Msg.MID = MIDCommand;
    auto& Level = Msg.AddNewDataItem<TWriteRegDataItem>();
    Level.RegOff = RegOffPortALevel;
    Level.SetRegData32(NewLevelBits);
    PostCommand(Msg);
}

void TMainForm::SetOutButtonDown(int Bit, std::uint32_t DirBits) {
    TOutButton* Button = OutButtonArr[static_cast<std::size_t>(Bit)];
    const bool bOut = (DirBits & (1u << Bit)) == 0;
    // Every poll brings the directions again; a button already showing its bit is left alone,
    // so that an idle panel does not tell assistive technology of a state that did not change.
    if (Button->isChecked() == bOut) {
        return;
    }
    // The click handler must not run for a state that comes from the device.
    const QSignalBlocker Detached(Button);
    Button->setChecked(bOut);
}

void TMainForm::ClientSockGotData(TDClientSock& Sender) {
    // The sender, not the ClientSock field: the field reads as empty while the form frees it.
    const std::string RecStr = Sender.ReceiveStr();
    fInput.Append(Sender, RecStr);
    PostMessage(AM_GOTBYTES, static_cast<std::intptr_t>(RecStr.size()));
}

void TMainForm::ClientSockDisconnect(TDClientSock& Sender) {
    const std::size_t Dropped = fInput.ConnectionEnded(Sender);
    // Handed over without waiting: the UI thread may itself be waiting for this thread.
    PostCall([this, Dropped] {
        if (Dropped > 0) {
            LogMemo->AppendLine(QString::fromStdString(DroppedBytesLine(Dropped)));
        }
        LogMemo->AppendLine(QString("Connection reset."));
    });
}

void TMainForm::AMGotBytes(std::intptr_t) {}

void TMainForm::IdleParseMessage(bool& Done) {
    Done = false;
    try {
        const std::string Frame = fInput.NextFrame(*ClientSock);
        if (Frame.empty()) {
            Done = true;
            return;
        }
        ++fMessagesParsed;
        const auto Msg = TMessageItem::CreateFromString(Frame, MISODIDTable());
        if (Msg->MID != MIDReply) {
            LogMemo->AppendLine("Type " + QString::fromUtf8(AnsiCharToUtf8(Msg->MID)) +
                                " message item received.");
            return;
        }
        for (std::size_t i = 0; i < Msg->DataItemCount(); ++i) {
            TDataItem& Item = Msg->GetDataItem(i);
            if (!(Item.ClassType() == TDataItemClass::Of<TReadRegReplyDataItem>())) {
                continue;
            }
            const auto& Reply = static_cast<const TReadRegReplyDataItem&>(Item);
            if (Reply.RegOff == RegOffPortADir) {
                for (int k = 0; k < 8; ++k) {
                    SetOutButtonDown(k, Reply.RegData);
                }
            } else if (Reply.RegOff == RegOffPortALevel) {
                const std::uint32_t Old = LevelBits;
                LevelBits = Reply.RegData;
                std::uint32_t Changed = LevelBits ^ Old;
                if (bRefreshLevels) {
                    Changed = 0xFFFFFFFF;
                    bRefreshLevels = false;
                }
                for (int k = 0; k < 8; ++k) {
                    if (Changed & (1u << k)) {
                        ShowLevel(k, (LevelBits & (1u << k)) != 0);
                    }
                }
            }
        }
    } catch (...) {
        // Nothing more is decoded until the next successful connect, while bytes are still read
        // up to the input's bound.
        Application().SetOnIdle(nullptr);
        throw;
    }
}

std::size_t TMainForm::InStrSize() {
    return fInput.Size();
}

bool TMainForm::ReadingHeld() {
    return fInput.Held();
}

void TMainForm::ShowLevel(int Bit, bool bHigh) {
    TLevelImage* Image = LevelImageArr[static_cast<std::size_t>(Bit)];
    // The pictures are opaque and fill the control: a new one is drawn without the group box
    // behind it, whose framed, styled painting cost more than the picture.
    Image->setAttribute(Qt::WA_OpaquePaintEvent, true);
    Image->setPixmap(bHigh ? LevelHighPic : LevelLowPic);
    Image->setAccessibleDescription(bHigh ? "high" : "low");
    ++fLevelRedraws[static_cast<std::size_t>(Bit)];
}

void TMainForm::ClearLevel(int Bit) {
    TLevelImage* Image = LevelImageArr[static_cast<std::size_t>(Bit)];
    Image->setAttribute(Qt::WA_OpaquePaintEvent, false); // the group box shows through again
    Image->clear();
    Image->setAccessibleDescription("unknown");
}

} // namespace bitpanel
