/*
 * Runs the window of a register test bench: buttons append lines to a text queue, and Execute
 * sends the whole queue to the device as one message. Received bytes take two stages: the socket's
 * handler appends them to fInput and posts their count, then the idle handler cuts frames from
 * fInput, decodes them and gathers their text in fPendingLog. FlushLog moves that text to the log
 * box in batches, and LogLine flushes first so that notices keep their place after earlier
 * replies. Connecting installs the idle handler; disconnecting or a decoding error removes it,
 * which is how decoding is switched on and off.
 */
#include <pokebench/MainUnit.h>

#include <algorithm>
#include <malloc.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <convert/KolmConvert.h>
#include <link/DClientSocks.h>
#include <protocol/CoreDataMessages.h>
#include <queue/QueueParser.h>
#include <queue/ReplyLog.h>

namespace pokebench {

namespace {

// Hands back the pointer it was given, so a control can be created, named and stored in one
// expression. A null AccessibleName leaves the control's own accessible name as it is.
template <class T> T* Named(T* Control, const char* Name, const char* AccessibleName = nullptr) {
    Control->setObjectName(QString::fromLatin1(Name));
    if (AccessibleName != nullptr) {
        Control->setAccessibleName(QString::fromLatin1(AccessibleName));
    }
    return Control;
}

QLabel* CaptionLabel(const char* Name, const char* Text) {
    auto* Label = Named(new QLabel(QString::fromLatin1(Text)), Name);
    Label->setAlignment(Qt::AlignCenter);
    return Label;
}

QPushButton* Button(const char* Name, const char* Caption, int Width, int Height) {
    auto* B = Named(new QPushButton(QString::fromLatin1(Caption)), Name);
    B->setFixedSize(Width, Height);
    return B;
}

// A single-selection list box that, like the platform's, keeps its selection once made: a
// Ctrl+click or Ctrl+Space on the selected item does not leave the bench without an offset.
class TOffsetListBox : public QListWidget {
protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& Index,
                                                         const QEvent* Event) const override {
        QItemSelectionModel::SelectionFlags Flags = QListWidget::selectionCommand(Index, Event);
        // An empty selection would make CalcRegOff throw, so a request to deselect or toggle
        // becomes a plain selection of the item under Index.
        if (Flags.testAnyFlags(QItemSelectionModel::Deselect | QItemSelectionModel::Toggle)) {
            return QItemSelectionModel::ClearAndSelect;
        }
        return Flags;
    }
};

// What the counter is, for assistive technology, until it shows a count.
constexpr const char* KBytesGotCaption = "Got Bytes";

// A panel without bevel.
QWidget* PlainPanel(const char* Name) {
    return Named(new QWidget, Name);
}

} // namespace

// Blocks of 131072 bytes and more can then get mappings of their own, which go back to the system
// when freed instead of staying in the heap.
void PrepareHeapForLargeLog() {
    // A fixed threshold also keeps the allocator from raising it as mapped blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

TMainForm::TMainForm(std::uint16_t DevicePort) : fDevicePort(DevicePort) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Kolm Register Vettor"));
    SetClientSize(995, 690);
    BuildControls();

    // FormCreate
    InstallIdleHandler();
    for (const std::string& Text : RegisterOffsetTexts()) {
        auto* Item = new QListWidgetItem(QString::fromStdString(Text), OffsetList);
        Item->setSizeHint(QSize(0, 15));
    }
    // Row 23 holds offset 17 hex.
    OffsetList->setCurrentRow(23);
    // The list's signals are connected only below, so this direct call is what first sets
    // DataLabel and turns the edit's initial 0 into 00.
    OffsetListClick();
    // Selection by mouse or keyboard; a click on the item already selected counts as well.
    ConnectSignal(OffsetList, &QListWidget::currentRowChanged, [this] { OffsetListClick(); });
    ConnectSignal(OffsetList, &QListWidget::itemClicked, [this] { OffsetListClick(); });

    OnMessage(AM_GOTBYTES, [this](std::intptr_t Count) { AMGotBytes(Count); });
    OnMessage(AM_CONNRESET,
              [this](std::intptr_t) { LogLine(QStringLiteral("Connection reset.")); });
    LogMemo->SetMemoryBound(TMemo::KLogMemoryBound);
    LogMemo->SetSectionName(QStringLiteral("reply"));
    // The idle handler installed above dereferences ClientSock, so the event loop must not run
    // before this line.
    ClientSock = std::make_unique<TDClientSock>();
    ClientSock->OnGotData = [this](TDClientSock& Sender) { ClientSockGotData(Sender); };
    ClientSock->OnDisconnect = [this](TDClientSock& Sender) { ClientSockDisconnect(Sender); };

    ConnectClick(ConnectButton, [this] { ConnectButtonClick(); });
    ConnectClick(DisconnectButton, [this] { DisconnectButtonClick(); });
    ConnectClick(ReadButton, [this] { ReadButtonClick(); });
    ConnectClick(WriteButton, [this] { WriteButtonClick(); });
    ConnectClick(ExecuteButton, [this] { ExecuteButtonClick(); });
    ConnectClick(butADC_StreamStart, [this] { ADC_StreamStart_Click(); });
}

TMainForm::~TMainForm() {
    // The connection goes first: freeing it ends its threads, so no receive handler can still
    // run when the input string and its mutex go.
    bClosing = true;
    ClientSock.reset();
    // The handler captures this form, so it must not stay with the application once the form is
    // gone.
    if (Application().HasOnIdle()) {
        Application().SetOnIdle(nullptr);
    }
}

void TMainForm::BuildControls() {
    Panel1 = Named(new TPanel, "Panel1");
    Panel2 = Named(new TPanel, "Panel2");
    Panel3 = Named(new TPanel, "Panel3");
    // Named a second time because CaptionLabel passes no accessible name, and the label starts
    // without text that could serve as one.
    BytesGotLabel = Named(CaptionLabel("BytesGotLabel", ""), "BytesGotLabel", KBytesGotCaption);
    GroupBox1 = Named(new QGroupBox(QStringLiteral("Device Host/IP")), "GroupBox1");
    HostEdit = Named(new QLineEdit(QStringLiteral("127.0.0.1")), "HostEdit", "Device Host/IP");
    ConnectButton = Button("ConnectButton", "Connect", 75, 25);
    DisconnectButton = Button("DisconnectButton", "Disconnect", 75, 25);
    LogMemo = Named(new TMemo(/*ReadOnly=*/true), "LogMemo", "Log");
    Panel4 = PlainPanel("Panel4");
    Panel5 = PlainPanel("Panel5");
    Label1 = CaptionLabel("Label1", "Register Offset");
    OffsetList = Named(new TOffsetListBox, "OffsetList", "Register Offset");
    Panel6 = PlainPanel("Panel6");
    DataLabel = CaptionLabel("DataLabel", "Data");
    DataEdit = Named(new QLineEdit(QStringLiteral("0")), "DataEdit", "Data");
    Panel7 = PlainPanel("Panel7");
    ReadButton = Button("ReadButton", "Read", 80, 24);
    WriteButton = Button("WriteButton", "Write", 80, 24);
    ExecuteButton = Button("ExecuteButton", "Execute", 80, 24);
    QueueMemo = Named(new TMemo(/*ReadOnly=*/false), "QueueMemo", "Queue");
    butADC_StreamStart = Button("butADC_StreamStart", "ADC Start", 75, 25);

    OffsetList->setSelectionMode(QAbstractItemView::SingleSelection);
    OffsetList->setUniformItemSizes(true);
    OffsetList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DisconnectButton->hide();
    SetConnectedControls(false);

    (new TAlignLayout(this))->AlignClient(Panel1);

    auto* Main = new TAlignLayout(Panel1);
    Main->AlignLeft(Panel2, 480);
    Main->AlignClient(Panel3);

    // Order matters in these layouts: each call takes its strip from what the earlier ones left,
    // and AlignClient fills the rest.
    auto* Column = new TAlignLayout(Panel2);
    Column->AlignTop(Panel4, 176, QMargins(0, 8, 0, 8));
    Column->AlignTop(GroupBox1, 56);
    Column->AlignTop(BytesGotLabel, 16);
    Column->AlignClient(LogMemo);

    // The two buttons share one place at the right edge; only the visible one takes room.
    // The edit keeps its natural height, level with the buttons.
    HostEdit->setFixedHeight(ConnectButton->height());
    auto* Host = new TAlignLayout(GroupBox1);
    Host->AlignRight(ConnectButton, 75, QMargins(0, 2, 8, 0));
    Host->AlignRight(DisconnectButton, 75, QMargins(0, 2, 8, 0));
    Host->AlignClient(HostEdit, QMargins(8, 2, 8, 0));

    auto* Registers = new TAlignLayout(Panel4);
    Registers->AlignLeft(Panel5, 96);
    Registers->AlignClient(Panel6);

    auto* Offsets = new TAlignLayout(Panel5);
    Offsets->AlignTop(Label1, 16);
    Offsets->AlignClient(OffsetList);

    // The label and the edit span the full width because they are placed before Panel7 takes the
    // left 80 pixels; what remains beside Panel7 goes to the queue.
    auto* Data = new TAlignLayout(Panel6);
    Data->AlignTop(DataLabel, 16);
    Data->AlignTop(DataEdit, DataEdit->sizeHint().height());
    Data->AlignLeft(Panel7, 80);
    Data->AlignClient(QueueMemo);

    auto* Buttons = new TAlignLayout(Panel7);
    Buttons->AlignTop(ReadButton, 24);
    Buttons->AlignTop(WriteButton, 24);
    Buttons->AlignBottom(ExecuteButton, 24);

    // Panel3 has no layout, so the button needs its parent and position set by hand and stays put
    // when the panel is resized.
    butADC_StreamStart->setParent(Panel3);
    butADC_StreamStart->move(104, 56);

    // Tab goes the way of the work: host and connection, the log, then the register, its data,
    // the queue's buttons and the queue, and the ADC start.
    QWidget* const TabWay[] = {HostEdit,      ConnectButton, DisconnectButton,  LogMemo,
                               OffsetList,    DataEdit,      ReadButton,        WriteButton,
                               ExecuteButton, QueueMemo,     butADC_StreamStart};
    // Qt links two widgets in tab order only within one window, so this comes after the controls
    // have been placed in the form.
    for (std::size_t i = 1; i < std::size(TabWay); ++i) {
        setTabOrder(TabWay[i - 1], TabWay[i]);
    }
}

// Also records the state that the click handlers rely on: they test which of the two buttons is
// hidden. butADC_StreamStart is not switched here and keeps its own state.
void TMainForm::SetConnectedControls(bool bConnectedState) {
    for (QWidget* W : {static_cast<QWidget*>(ReadButton), static_cast<QWidget*>(WriteButton),
                       static_cast<QWidget*>(ExecuteButton), static_cast<QWidget*>(QueueMemo)}) {
        W->setEnabled(bConnectedState);
    }
    HostEdit->setEnabled(!bConnectedState);
    // Hide before show, so that the two never claim the place at once.
    (bConnectedState ? ConnectButton : DisconnectButton)->hide();
    (bConnectedState ? DisconnectButton : ConnectButton)->show();
}

void TMainForm::InstallIdleHandler() {
    Application().SetOnIdle([this](bool& Done) { IdleParseMessage(Done); });
}

// Reads the selected row's text as hex, so "17" gives 23. It throws when nothing is selected,
// which stops the Read and Write handlers before they append anything to the queue.
std::uint8_t TMainForm::CalcRegOff() const {
    const QList<QListWidgetItem*> Selected = OffsetList->selectedItems();
    if (Selected.isEmpty()) {
        throw EInvalidOperation("No register offset selected.");
    }
    return static_cast<std::uint8_t>(HexFieldToUInt(Selected.front()->text().toStdString()));
}

// Text that does not convert counts as 0 instead of raising an error, so an empty field or "12 34"
// gives 0.
std::uint32_t TMainForm::CalcRegData() const {
    try {
        return HexFieldToUInt(DataEdit->text().toStdString());
    } catch (const EConvertError&) {
        return 0;
    }
}

// Carries the typed value over to the width of the newly selected register. Going from 32 to 8
// bits keeps only the low byte: 12345678 becomes 78, and going back shows 00000078. For any other
// width, label and text stay as they were.
void TMainForm::OffsetListClick() {
    std::uint8_t RegOff = CalcRegOff();
    std::uint32_t RegData = CalcRegData();
    switch (RegWidth(RegOff)) {
    case rds8:
        DataLabel->setText(QStringLiteral("Data(8-bit)"));
        break;
    case rds32:
        DataLabel->setText(QStringLiteral("Data(32-bit)"));
        break;
    default:
        return;
    }
    DataEdit->setText(QString::fromStdString(RegDataText(RegWidth(RegOff), RegData)));
}

void TMainForm::ConnectButtonClick() {
    if (ConnectButton->isHidden()) {
        return;
    }
    if (ClientSock->Connected()) {
        try {
            ClientSock->Disconnect();
        } catch (...) {
            // A failure to end the old connection must not stop the new one.
        }
    }
    std::uint32_t Status =
        ClientSock->ConnectTo(HostEdit->text().toLocal8Bit().toStdString(), fDevicePort);
    // Returns before any control changes, so the window stays disconnected and the user can try
    // again.
    if (Status != 0) {
        LogLine(QStringLiteral("Error %1 from TClientSock.ConnectTo.").arg(Status));
        return;
    }
    // An earlier disconnect or decoding error may have removed the handler; without it, received
    // bytes would gather in fInput and never be decoded.
    InstallIdleHandler();
    SetConnectedControls(true);
}

void TMainForm::DisconnectButtonClick() {
    if (DisconnectButton->isHidden()) {
        return;
    }
    ClientSock->Disconnect();
    // Shows the lines gathered so far before the handler that would have flushed them is removed.
    // Frames still in fInput wait there and are decoded after the next connect.
    FlushLog();
    Application().SetOnIdle(nullptr);
    SetConnectedControls(false);
}

// Runs on the connection's side, not from the window's loop, so it touches no control: the bytes
// go into fInput and the count travels as a posted message.
void TMainForm::ClientSockGotData(TDClientSock& Sender) {
    if (bClosing) {
        return;
    }
    std::string RecStr = Sender.ReceiveStr();
    fInput.Append(Sender, RecStr);
    // Posted whether or not decoding is on, so the counter covers bytes that never become a reply.
    PostMessage(AM_GOTBYTES, static_cast<std::intptr_t>(RecStr.size()));
}

void TMainForm::ClientSockDisconnect(TDClientSock& Sender) {
    if (bClosing) {
        return;
    }
    const std::size_t Dropped = fInput.ConnectionEnded(Sender);
    if (Dropped > 0) {
        // Posted ahead of AM_CONNRESET so that the log tells of the dropped bytes before
        // "Connection reset.". Dropped is captured by value because the call runs after this
        // method has returned.
        PostCall([this, Dropped] { LogLine(QString::fromStdString(DroppedBytesLine(Dropped))); });
    }
    PostMessage(AM_CONNRESET, 0);
}

void TMainForm::AMGotBytes(std::intptr_t Count) {
    // The total runs on over reconnects; nothing here sets it back.
    fBytesGot += Count;
    BytesGotLabel->setText(QStringLiteral("Got Bytes: ") + QString::number(fBytesGot));
    ExposeLabelText(BytesGotLabel, QString::fromLatin1(KBytesGotCaption));
}

void TMainForm::ReadButtonClick() {
    QueueMemo->AppendLine(ReadQueueLine(CalcRegOff()));
}

void TMainForm::WriteButtonClick() {
    std::uint8_t RegOff = CalcRegOff();
    std::string Line = WriteQueueLine(RegOff, CalcRegData());
    // An empty result means there is no line to queue for this register, so the queue stays
    // unchanged.
    if (!Line.empty()) {
        QueueMemo->AppendLine(Line);
    }
}

// Clears the pending text as well as the box, since replies decoded earlier but not yet flushed
// would otherwise show up in the new log.
void TMainForm::ExecuteButtonClick() {
    fPendingLog.clear();
    fPendingLines = 0;
    fPendingReplyStarts.clear();
    LogMemo->Clear();
    // Building the message throws on a bad queue line. The queue is cleared only afterwards, so
    // its text is still there to be corrected, though the log is already empty.
    ClientSock->PostSendStr(QueueMessageBytes(QueueMemo->toPlainText().toStdString()));
    QueueMemo->Clear();
}

void TMainForm::ADC_StreamStart_Click() {
    ClientSock->PostSendStr(ADCStartMessageBytes());
}

// Handles one frame for each call. Done stays false after a decoded frame to ask for another call,
// and becomes true when no whole frame is waiting.
void TMainForm::IdleParseMessage(bool& Done) {
    Done = false;
    try {
        const std::string Frame = fInput.NextFrame(*ClientSock);
        if (Frame.empty()) {
            FlushLog();
            Done = true;
            return;
        }
        auto Msg = TMessageItem::CreateFromString(Frame, MISODIDTable());
        const std::size_t Start = fPendingLog.size();
        // Records the line at which this reply begins, counted from the start of the batch: after
        // a first reply of six lines, the second starts at 6. Decoding comes before this, so a
        // frame that throws leaves no entry.
        fPendingReplyStarts.push_back(fPendingLines);
        AppendReplyLogLines(*Msg, fPendingLog);
        fPendingLines += static_cast<int>(std::count(
            fPendingLog.begin() + static_cast<std::ptrdiff_t>(Start), fPendingLog.end(), '\n'));
        // While frames keep coming the empty case above is not reached, so these limits are what
        // brings the text to the box.
        if (fPendingLines >= KLogFlushLines || fPendingLog.size() >= KLogFlushBytes) {
            FlushLog();
        }
    } catch (...) {
        // Decoding stays off until the next connect, while bytes are still read up to the
        // input's bound; the error goes to the error box.
        FlushLog();
        // Removed before the error leaves, so the next idle pass does not go on decoding behind
        // the error box.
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

// ClientSock is null until late in the constructor and again once the destructor has reset it.
bool TMainForm::Connected() const {
    return ClientSock && ClientSock->Connected();
}

void TMainForm::SetInStrBound(std::size_t Bytes) {
    fInput.SetBound(Bytes);
}

void TMainForm::LogLine(const QString& Line) {
    FlushLog();
    LogMemo->AppendLine(Line);
}

// The text, its line count and the reply starts describe one batch and are cleared together;
// starts left over would point into the wrong text next time.
void TMainForm::FlushLog() {
    if (fPendingLog.empty()) {
        return;
    }
    fPendingLog.pop_back(); // the box ends the last line itself
    LogMemo->AppendSections(QString::fromStdString(fPendingLog), fPendingReplyStarts);
    fPendingLog.clear();
    fPendingLines = 0;
    fPendingReplyStarts.clear();
}

} // namespace pokebench
