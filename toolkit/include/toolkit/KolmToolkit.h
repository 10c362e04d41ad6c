// The windowing layer of the Kolm tools on Qt 6 Widgets: the application object with its title,
// main window and message loop; the idle hook; private messages posted to a window from any
// thread; the default error box; helpers for the windows' layout and log boxes.
//
// Usage, as a window of the tools writes it:
//
//   constexpr unsigned AM_GOTBYTES = 0x0498;
//
//   class TMainForm : public TForm {
//   public:
//       TMainForm() {
//           setWindowTitle("Kolm Register Vettor");
//           SetClientSize(995, 690);
//           auto* Dock = new TAlignLayout(this);            // VCL-style Align for the children
//           GroupBox1 = new QGroupBox("Device Host/IP");
//           Dock->AlignTop(GroupBox1, 56);                  // top band, full width, 56 high
//           LogMemo = new TMemo(/*ReadOnly=*/true);
//           Dock->AlignClient(LogMemo);                     // fills the rest
//           ConnectButton = new QPushButton("Connect", GroupBox1);
//           ConnectButton->setGeometry(120, 23, 75, 25);    // fixed place inside the group box
//           ConnectClick(ConnectButton, [this] { ConnectButtonClick(); });   // errors -> box
//           OnMessage(AM_GOTBYTES, [this](std::intptr_t WParam) { AMGotBytes(WParam); });
//           Application().SetOnIdle([this](bool& Done) { IdleParseMessage(Done); });
//       }
//       ~TMainForm() override { /* FormDestroy: free the connection first */ }
//
//       // receive thread:  PostMessage(AM_GOTBYTES, RecStr.size());
//       //                  PostCall([this] { LogMemo->AppendLine("Connection reset."); });
//       // idle handler:    void IdleParseMessage(bool& Done) { ... Done = true; }
//       // removing it:     Application().SetOnIdle(nullptr);   (also allowed inside it)
//       // raising:         throw EInvalidOperation("No register offset selected.");
//   };
//
//   int main(int argc, char** argv) {
//       TApplication App(argc, argv);
//       App.SetTitle("Streamgrab");          // optional; default: the program's file name
//       App.CreateForm<TMainForm>();         // the first form created is the main form
//       return App.Run();                    // shows the main form, runs until it is closed
//   }
//
// Tests (toolkit/testing/ToolkitTesting.h, kolm::toolkit_testing):
//        TApplication& App = TestApplication();  (one offscreen application per process)
//        TErrorCapture Errors;  ... Errors.Texts()  (error box texts instead of modal boxes)
//        App.RunUntil([&] { return cond; }, 5000);  (runs the real loop: the idle hook runs;
//        QTest::qWait / QTRY_* only process events and never call the idle hook, like
//        ProcessMessages)
//
// Controls without a class of their own here map onto Qt directly: panel = QWidget (TPanel for
// a bevelled one), group box = QGroupBox, label = QLabel (setAlignment(Qt::AlignCenter)),
// edit box = QLineEdit, list box = QListWidget (currentRow() is -1 with no selection),
// drop-down list = QComboBox, check box = QCheckBox, push button = QPushButton, latching
// speed button = checkable QToolButton (setChecked() does not emit clicked, so no handler has to
// be detached), timer = QTimer (ConnectSignal(Timer, &QTimer::timeout, ...)), picture = TImage,
// image list = QPixmap copies. Connect every event handler through ConnectClick/ConnectSignal
// (or wrap it in Guard) so that an exception ends the handler and shows the error box. An
// exception must not travel through Qt's own frames (Qt Widgets is built without exception
// support): an overridden event function catches inside itself (catch (...) {
// HandleCurrentException(); }); the catch in the application's notify is only a last resort.
#pragma once

#include <convert/KolmConvert.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QMargins>
#include <QObject>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

class QApplication;
class QTimer;
class TForm;

// --- The default error box ------------------------------------------------------------------

// Shows the error box for the exception being handled; call it only inside a catch block.
// std::exception shows what(); anything else shows "Unknown exception".
void HandleCurrentException() noexcept;

// Wraps a handler so that an exception escaping it ends the handler and goes to the error box.
// The wrapper accepts any arguments and passes them on when the handler takes them, so it can
// be connected directly to a signal with arguments (the declared return type keeps Qt's
// argument counting from looking into the body).
template <class Fn> auto Guard(Fn Handler) {
    return [Handler = std::move(Handler)](auto&&... Args) mutable -> void {
        try {
            if constexpr (std::is_invocable_v<Fn&, decltype(Args)...>) {
                std::invoke(Handler, std::forward<decltype(Args)>(Args)...);
            } else {
                std::invoke(Handler);
            }
        } catch (...) {
            HandleCurrentException();
        }
    };
}

// Connects a signal to a handler taking no arguments, guarded; the sender is the context, so
// the connection ends with it. The handler runs on the sender's (the UI) thread.
template <class Sender, class Signal, class Fn>
QMetaObject::Connection ConnectSignal(Sender* From, Signal Sig, Fn Handler) {
    return QObject::connect(From, Sig, From, [G = Guard(std::move(Handler))]() mutable { G(); });
}

// A button's click handler, guarded.
template <class Fn> QMetaObject::Connection ConnectClick(QAbstractButton* Button, Fn Handler) {
    return ConnectSignal(Button, &QAbstractButton::clicked, std::move(Handler));
}

// --- The application object -----------------------------------------------------------------

class TApplication : public QObject {
public:
    // Idle handler: leave Done false to be called again as soon as the queue is empty again;
    // set Done true to sleep until the next message arrives. Done is true on entry.
    using TIdleEvent = std::function<void(bool& Done)>;
    // Receives the error box text instead of a modal box (tests).
    using TErrorSink = std::function<void(const QString& Text)>;

    // Creates the Qt application (argc and argv must outlive it), applies the default font.
    TApplication(int& argc, char** argv);
    ~TApplication() override;
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    static TApplication* Instance(); // the one instance, or nullptr

    // Title of the program, used as the error box's title. Default: the program's file name.
    QString Title() const;
    void SetTitle(const QString& Title);

    // Creates a form owned by the application; the first one created is the main form.
    template <class T, class... Args> T* CreateForm(Args&&... A) {
        auto Form = std::make_unique<T>(std::forward<Args>(A)...);
        T* Raw = Form.get();
        AdoptForm(std::move(Form));
        return Raw;
    }
    TForm* MainForm() const { return fMainForm; }

    // Shows the main form and runs the message loop until it is closed; then destroys the
    // forms (their destructors run while the application still exists). Returns the exit code.
    int Run();

    // Handles every pending message, then returns (does not call the idle handler and does
    // not wait).
    void ProcessMessages();

    // Installs (or, with an empty function, removes) the idle handler; allowed at any time on
    // the UI thread, also from inside the idle handler.
    void SetOnIdle(TIdleEvent Handler);
    bool HasOnIdle() const { return static_cast<bool>(fOnIdle); }

    // The default error box: shows ErrorBoxText(Message) with an error icon and OK, titled
    // with Title(), or hands the text to the error sink when one is set.
    void ShowException(const std::string& Message);
    void HandleException(const std::exception& E) { ShowException(E.what()); }
    TErrorSink SetErrorSink(TErrorSink Sink); // returns the previous sink

    // The user's decimal separator (system locale; '.' when it is not a single ASCII char).
    static char DecimalSeparator();

    // Runs the real message loop (idle hook included) until Cond holds or TimeoutMs passes.
    // Cond is checked whenever the queue has run empty, and at least every 10 ms (that check
    // does not count as a message for the idle hook). Returns whether Cond held.
    bool RunUntil(const std::function<bool()>& Cond, int TimeoutMs);
    // Runs the message loop for DurationMs.
    void RunFor(int DurationMs);

    QApplication* QtApp() const;

private:
    class TQtApplication;
    friend class TQtApplication;

    void AdoptForm(std::unique_ptr<TForm> Form);
    void AboutToBlock();
    void RunIdle();
    void CountEvent(QObject* Receiver, QEvent* E);

    std::unique_ptr<TQtApplication> fQtApp;
    std::vector<std::unique_ptr<TForm>> fForms;
    TForm* fMainForm = nullptr;
    QString fTitle;
    TIdleEvent fOnIdle;
    TErrorSink fErrorSink;
    QTimer* fIdleTimer = nullptr; // runs while idle calls are due
    bool bIdleDone = false;       // the last call set Done
    bool bInIdle = false;
    int fErrorBoxDepth = 0;
    int fProcessDepth = 0;          // inside ProcessMessages
    std::uint64_t fEventSerial = 0; // messages handled on the UI thread, the idle call's excepted
    std::uint64_t fDoneSerial = 0;  // fEventSerial when the handler last set Done
    QTimer* fCheckTimer = nullptr;  // RunUntil's periodic check; its ticks are not counted
};

// The one application object; it must exist.
TApplication& Application();

// --- Forms and posted messages --------------------------------------------------------------

// A top-level window. Message handlers are registered on the UI thread; PostMessage and
// PostCall may be called from any thread while the form exists (a window frees its threads
// in its destructor before anything else).
class TForm : public QWidget {
public:
    using TMessageHandler = std::function<void(std::intptr_t WParam)>;

    explicit TForm(QWidget* Parent = nullptr);
    ~TForm() override;

    // Client area size in pixels.
    void SetClientSize(int Width, int Height);

    // Registers the handler of a private message number (replaces an earlier one).
    void OnMessage(unsigned Msg, TMessageHandler Handler);
    // Posts a private message with an integer parameter; returns at once. Handled later on
    // the UI thread (an unregistered number is dropped); handling it wakes the idle hook.
    void PostMessage(unsigned Msg, std::intptr_t WParam);
    // Runs a function later on the UI thread, guarded like a message handler.
    void PostCall(std::function<void()> Fn);

protected:
    bool event(QEvent* E) override;

private:
    std::map<unsigned, TMessageHandler> fMessageHandlers;
};

// --- Layout ---------------------------------------------------------------------------------

// VCL-style alignment of a container's children: the top bands are laid from the top down in
// the order they were added, then the bottom bands from the bottom up, then the left columns
// from the left, the right columns from the right, and the client control takes what is left.
// Each item may keep margins around it. The layout installs itself on Parent with no margins.
class TAlignLayout : public QLayout {
public:
    enum class TAlign { Top, Bottom, Left, Right, Client };

    explicit TAlignLayout(QWidget* Parent);
    ~TAlignLayout() override;

    // Each reparents W to the container and returns it.
    QWidget* AlignTop(QWidget* W, int Height, QMargins Margins = {});
    QWidget* AlignBottom(QWidget* W, int Height, QMargins Margins = {});
    QWidget* AlignLeft(QWidget* W, int Width, QMargins Margins = {});
    QWidget* AlignRight(QWidget* W, int Width, QMargins Margins = {});
    QWidget* AlignClient(QWidget* W, QMargins Margins = {});

    // QLayout
    void addItem(QLayoutItem* Item) override; // as a client item
    int count() const override;
    QLayoutItem* itemAt(int Index) const override;
    QLayoutItem* takeAt(int Index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& Rect) override;

private:
    struct TEntry {
        QLayoutItem* Item;
        TAlign Align;
        int Extent; // height of a top/bottom band, width of a left/right column
        QMargins Margins;
    };
    QWidget* Add(QWidget* W, TAlign Align, int Extent, QMargins Margins);
    std::vector<TEntry> fEntries;
};

// A panel with a raised bevel (a panel without border is a plain QWidget).
class TPanel : public QFrame {
public:
    explicit TPanel(QWidget* Parent = nullptr);
};

// --- Controls -------------------------------------------------------------------------------

// A multi-line text box holding lines. AppendLine adds one line at the end and shows it; the
// box keeps every line unless it is given a memory bound; undo is off, the vertical scroll bar
// always shown.
//
// A log box with a bound keeps the newest lines within it: once the text would take more, the
// oldest lines go, a quarter of the bound at once, and the first line says how many went in all
// ("Earlier lines dropped: 120.").
// A device that never stops sending then fills the box up to the bound and no further. Where the
// lines come in sections (the replies of a log), the notice also says how many lines of the
// section now shown first went ("Earlier lines dropped: 120, 7 of them from the reply below.").
//
// The text goes in at once; showing it keeps a pace. An append within KMemoFrameMs of the last
// one shown is shown together with the others when that time is up: a burst of lines then costs
// one layout of the scroll bar, one scroll to the end and one paint per 40 ms, not one per append,
// which took more time than the text itself. 25 pictures a second is as smooth as a log needs.
class TMemo : public QPlainTextEdit {
public:
    static constexpr int KMemoFrameMs = 40;
    // The windows' log bound: some 50,000 short lines, or 4 million characters of long ones.
    // Dropping the oldest lines costs the document time in proportion to all the text it holds
    // (about 50 ms of processor time per drop at this size, measured; 85-95 ms at twice it), so
    // the bound also keeps the window answering; a quarter of it goes at once, so that a drop
    // comes seldom.
    static constexpr std::size_t KLogMemoryBound = std::size_t{8} << 20;
    // What a line costs the box, as the estimate of the bound counts it: each character in the
    // text, and the bookkeeping of each line (measured: some 130 bytes).
    static constexpr std::size_t KBytesPerChar = 2;
    static constexpr std::size_t KBytesPerLine = 136;

    explicit TMemo(bool ReadOnly, QWidget* Parent = nullptr);

    void AppendLine(const QString& Line);
    void AppendLine(const std::string& Line) { AppendLine(QString::fromStdString(Line)); }
    // Lines, several at once, of which those numbered in Starts (from 0, in order) each begin a
    // section called SectionName in the notice.
    void AppendSections(const QString& Lines, const std::vector<int>& Starts);
    void SetSectionName(const QString& Name) { fSectionName = Name; }
    // Also starts the count of dropped lines again.
    void Clear();
    // Bytes the text may take by the estimate above; 0, the start: no bound.
    void SetMemoryBound(std::size_t Bytes) { fMemoryBound = Bytes; }
    std::size_t MemoryBound() const { return fMemoryBound; }
    // What the text takes by that estimate.
    std::size_t MemoryUsed() const;
    // Lines dropped since the start or the last Clear.
    std::int64_t DroppedLines() const { return fDroppedLines; }
    QString Text() const { return toPlainText(); }
    // The lines: the text split at line breaks, a final empty piece after a trailing line
    // break not counted ("" has no lines, "a\n" one line).
    QStringList Lines() const;
    // Whether appended lines are in the text and still wait to be shown.
    bool ShowDue() const { return bShowDue; }

private:
    void FrameEnded();
    void ShowEnd();
    // Drops the oldest lines until the text is within the bound again, and says so.
    void KeepWithinBound();
    // The lines in the box, the notice left out.
    std::int64_t LinesShown() const;

    QTimer* fFrame;
    bool bShowDue = false;
    std::size_t fMemoryBound = 0;
    std::int64_t fDroppedLines = 0;
    // Where the sections begin, counted over every line appended since the start or the last
    // Clear, those dropped included; only those from the one shown first on are kept.
    std::deque<std::int64_t> fSectionStarts;
    QString fSectionName;
};

// A picture control that reports clicks (left button released over it) and carries a Tag.
class TImage : public QLabel {
    Q_OBJECT
public:
    explicit TImage(QWidget* Parent = nullptr);
    int Tag = 0;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* E) override;
    void mouseReleaseEvent(QMouseEvent* E) override;

private:
    bool bPressed = false;
};

// --- Assistive technology -------------------------------------------------------------------

// A control whose accessible actions do exactly what a click does. Qt's own interface of a
// latching button toggles it without a click, so its click handler never runs and the button and
// the device disagree; a picture that takes clicks has no action at all. A widget that also
// derives from TAccessibleClick gets the windowing layer's interface instead: its Press action,
// and its Toggle action when the click toggles something, call AccessibleClick, which takes the
// control's own click path, so the same handler runs with the same result. A checkable button
// reports checkable and checked. The application object installs the interface's factory.
class TAccessibleClick {
public:
    TAccessibleClick(QAccessible::Role Role, bool bToggles) : fRole(Role), bToggles(bToggles) {}
    virtual ~TAccessibleClick() = default;

    // What a click does, minus the mouse: emits the control's click signal.
    virtual void AccessibleClick() = 0;

    QAccessible::Role AccessibleRole() const { return fRole; }
    bool AccessibleToggles() const { return bToggles; }

private:
    QAccessible::Role fRole;
    bool bToggles;
};

// A label that shows a value (a counter, a progress line) hands it to assistive technology as
// shown: its accessible name becomes its text, or Caption while it shows nothing. A fixed name
// would hide the value. Call it after each change of the label's text.
void ExposeLabelText(QLabel* Label, const QString& Caption);
