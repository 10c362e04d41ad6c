#include <toolkit/KolmToolkit.h>

#include <QAbstractEventDispatcher>
#include <QAbstractTextDocumentLayout>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFont>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QTimer>

#include <cstdio>

// Qt hands a posted event to the receiving thread under its own lock, which ThreadSanitizer
// cannot see in the uninstrumented Qt libraries; the posted messages of this layer announce
// the hand-over themselves, so that the check still covers everything else.
#if defined(__SANITIZE_THREAD__)
#define KOLM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOLM_TSAN 1
#endif
#endif
#ifdef KOLM_TSAN
extern "C" void __tsan_acquire(void* Addr);
extern "C" void __tsan_release(void* Addr);
#endif

namespace {

void HandOverRelease([[maybe_unused]] void* Event) {
#ifdef KOLM_TSAN
    __tsan_release(Event);
#endif
}

void HandOverAcquire([[maybe_unused]] void* Event) {
#ifdef KOLM_TSAN
    __tsan_acquire(Event);
#endif
}

TApplication* gApplication = nullptr;

const QEvent::Type KMessageEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Closest installed match of the tools' 9-point humanist sans (fonts-noto-core).
constexpr const char* KDefaultFontFamily = "Noto Sans";
constexpr int KDefaultFontPoints = 9;

// A private message or a queued call travelling to a form.
class TPostedMessage : public QEvent {
public:
    TPostedMessage(unsigned Msg, std::intptr_t WParam, std::function<void()> Fn)
        : QEvent(KMessageEventType), fMsg(Msg), fWParam(WParam), fFn(std::move(Fn)) {}
    unsigned fMsg;
    std::intptr_t fWParam;
    std::function<void()> fFn;
};

// The interface of a TAccessibleClick control: Press (and Toggle) run the control's click.
class TClickAccessible : public QAccessibleWidget {
public:
    TClickAccessible(QWidget* W, TAccessibleClick& Target)
        : QAccessibleWidget(W, Target.AccessibleRole()), fTarget(Target) {}

    QAccessible::State state() const override {
        QAccessible::State S = QAccessibleWidget::state();
        if (const auto* Button = qobject_cast<const QAbstractButton*>(widget())) {
            S.pressed = Button->isDown();
            S.checkable = Button->isCheckable();
            S.checked = Button->isChecked();
        }
        return S;
    }

    QStringList actionNames() const override {
        QStringList Names;
        if (widget()->isEnabled()) {
            Names << pressAction();
            if (fTarget.AccessibleToggles()) {
                Names << toggleAction();
            }
        }
        return Names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& ActionName) override {
        if (!widget()->isEnabled()) {
            return;
        }
        if (ActionName == pressAction() ||
            (fTarget.AccessibleToggles() && ActionName == toggleAction())) {
            fTarget.AccessibleClick();
            return;
        }
        QAccessibleWidget::doAction(ActionName);
    }

private:
    TAccessibleClick& fTarget;
};

QAccessibleInterface* ClickAccessibleFactory(const QString&, QObject* Object) {
    auto* W = qobject_cast<QWidget*>(Object);
    auto* Target = dynamic_cast<TAccessibleClick*>(Object);
    if (W == nullptr || Target == nullptr) {
        return nullptr;
    }
    return new TClickAccessible(W, *Target);
}

} // namespace

void HandleCurrentException() noexcept {
    std::string Message;
    try {
        throw;
    } catch (const std::exception& E) {
        Message = E.what();
    } catch (...) {
        Message = "Unknown exception";
    }
    try {
        if (gApplication) {
            gApplication->ShowException(Message);
        } else {
            std::fprintf(stderr, "%s\n", ErrorBoxText(Message).c_str());
        }
    } catch (...) {
        std::fprintf(stderr, "%s\n", ErrorBoxText(Message).c_str());
    }
}

// --- TApplication ---------------------------------------------------------------------------

// Counts the messages handled on the UI thread (for the idle hook's Done) and is the last
// catcher of exceptions that escape an unguarded handler.
class TApplication::TQtApplication : public QApplication {
public:
    TQtApplication(int& Argc, char** Argv, TApplication& Owner)
        : QApplication(Argc, Argv), fOwner(Owner) {}

    bool notify(QObject* Receiver, QEvent* E) override {
        fOwner.CountEvent(Receiver, E);
        try {
            return QApplication::notify(Receiver, E);
        } catch (...) {
            HandleCurrentException();
            return true;
        }
    }

private:
    TApplication& fOwner;
};

TApplication::TApplication(int& argc, char** argv) {
    fQtApp = std::make_unique<TQtApplication>(argc, argv, *this);
    gApplication = this;
    QAccessible::installFactory(ClickAccessibleFactory);
    QApplication::setFont(QFont(KDefaultFontFamily, KDefaultFontPoints));
    // An idle call is a timer of no interval: the dispatcher runs it after the input, the posted
    // messages and the due timers of a pass, and keeps passing without going to sleep while it
    // runs. A posted call per pass cost three system calls for the dispatcher's wake-up; in a
    // burst of replies, one pass per message, that was a good part of the time.
    fIdleTimer = new QTimer(this);
    fIdleTimer->setInterval(0);
    QObject::connect(fIdleTimer, &QTimer::timeout, this, [this] { RunIdle(); });
    // The idle hook runs whenever the UI thread's dispatcher is about to sleep, i.e. its
    // queue has run empty.
    QObject::connect(
        QAbstractEventDispatcher::instance(thread()), &QAbstractEventDispatcher::aboutToBlock, this,
        [this] { AboutToBlock(); }, Qt::DirectConnection);
}

TApplication::~TApplication() {
    fOnIdle = nullptr;
    delete fIdleTimer; // while its dispatcher is still there
    fIdleTimer = nullptr;
    while (!fForms.empty()) {
        fForms.pop_back();
    }
    fMainForm = nullptr;
    gApplication = nullptr;
    fQtApp.reset();
    QAccessible::removeFactory(ClickAccessibleFactory);
}

TApplication* TApplication::Instance() {
    return gApplication;
}

QApplication* TApplication::QtApp() const {
    return fQtApp.get();
}

TApplication& Application() {
    if (!gApplication) {
        std::fprintf(stderr, "no TApplication exists\n");
        std::abort();
    }
    return *gApplication;
}

QString TApplication::Title() const {
    return fTitle.isEmpty() ? QCoreApplication::applicationName() : fTitle;
}

void TApplication::SetTitle(const QString& Title) {
    fTitle = Title;
}

void TApplication::AdoptForm(std::unique_ptr<TForm> Form) {
    if (!fMainForm) {
        fMainForm = Form.get();
    }
    fForms.push_back(std::move(Form));
}

int TApplication::Run() {
    if (fMainForm) {
        fMainForm->show();
    }
    const int Result = QApplication::exec();
    fOnIdle = nullptr;
    while (!fForms.empty()) {
        fForms.pop_back();
    }
    fMainForm = nullptr;
    return Result;
}

void TApplication::ProcessMessages() {
    ++fProcessDepth;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    --fProcessDepth;
}

void TApplication::SetOnIdle(TIdleEvent Handler) {
    fOnIdle = std::move(Handler);
    // A newly installed handler runs at the next empty queue, whatever its predecessor said.
    bIdleDone = false;
}

void TApplication::CountEvent(QObject* Receiver, QEvent* /*E*/) {
    // Objects of other threads get their events on those threads; the counters belong to
    // the UI thread, so look at nothing else before this test.
    if (QThread::currentThread() != thread()) {
        return;
    }
    // The idle calls' timer and RunUntil's check are not messages; the event is not looked at.
    if (Receiver == this || Receiver == fIdleTimer || Receiver == fCheckTimer) {
        return;
    }
    ++fEventSerial;
}

void TApplication::AboutToBlock() {
    if (!fOnIdle || fIdleTimer->isActive() || bInIdle || fErrorBoxDepth > 0) {
        return;
    }
    // Done: sleep until a message other than our own idle call has been handled.
    if (bIdleDone && fEventSerial == fDoneSerial) {
        return;
    }
    // Input that is waiting is handled before the call, so a handler that keeps Done false
    // cannot starve the window.
    fIdleTimer->start();
}

void TApplication::RunIdle() {
    // An idle call due before ProcessMessages began waits for the loop: handling pending
    // messages on request never runs the idle handler. The next empty queue asks again.
    if (!fOnIdle || bInIdle || fErrorBoxDepth > 0 || fProcessDepth > 0) {
        fIdleTimer->stop();
        return;
    }
    TIdleEvent Handler = fOnIdle; // the handler may remove or replace itself
    bool Done = true;
    bInIdle = true;
    try {
        Handler(Done);
    } catch (...) {
        bInIdle = false;
        bIdleDone = true;
        fDoneSerial = fEventSerial;
        fIdleTimer->stop(); // not while the error box is up
        HandleCurrentException();
        return;
    }
    bInIdle = false;
    bIdleDone = Done;
    fDoneSerial = fEventSerial;
    if (Done || !fOnIdle) {
        fIdleTimer->stop();
    }
}

void TApplication::ShowException(const std::string& Message) {
    const QString Text = QString::fromStdString(ErrorBoxText(Message));
    if (fErrorSink) {
        fErrorSink(Text);
        return;
    }
    // While the box is up the idle hook rests, as it does under a system message box.
    ++fErrorBoxDepth;
    QWidget* Parent = fMainForm && fMainForm->isVisible() ? fMainForm : nullptr;
    QMessageBox Box(QMessageBox::Critical, Title(), Text, QMessageBox::Ok, Parent);
    Box.exec();
    --fErrorBoxDepth;
}

TApplication::TErrorSink TApplication::SetErrorSink(TErrorSink Sink) {
    std::swap(fErrorSink, Sink);
    return Sink;
}

char TApplication::DecimalSeparator() {
    const QString Point = QLocale::system().decimalPoint();
    if (Point.size() == 1 && Point[0].unicode() < 0x80) {
        return static_cast<char>(Point[0].unicode());
    }
    return '.';
}

bool TApplication::RunUntil(const std::function<bool()>& Cond, int TimeoutMs) {
    if (Cond()) {
        return true;
    }
    const QDeadlineTimer Deadline(TimeoutMs);
    QEventLoop Loop;
    bool bMet = false;
    auto Check = [&] {
        if (bMet) {
            return;
        }
        if (Cond()) {
            bMet = true;
            Loop.quit();
        } else if (Deadline.hasExpired()) {
            Loop.quit();
        }
    };
    const auto BlockConnection = QObject::connect(QAbstractEventDispatcher::instance(thread()),
                                                  &QAbstractEventDispatcher::aboutToBlock, &Loop,
                                                  Check, Qt::DirectConnection);
    QTimer CheckTimer;
    CheckTimer.setInterval(10);
    QObject::connect(&CheckTimer, &QTimer::timeout, &Loop, Check);
    QTimer* const Previous = fCheckTimer;
    fCheckTimer = &CheckTimer;
    CheckTimer.start();
    Loop.exec();
    fCheckTimer = Previous;
    QObject::disconnect(BlockConnection);
    return bMet;
}

void TApplication::RunFor(int DurationMs) {
    RunUntil([] { return false; }, DurationMs);
}

// --- TForm ----------------------------------------------------------------------------------

TForm::TForm(QWidget* Parent) : QWidget(Parent) {}

TForm::~TForm() = default;

void TForm::SetClientSize(int Width, int Height) {
    resize(Width, Height);
}

void TForm::OnMessage(unsigned Msg, TMessageHandler Handler) {
    fMessageHandlers[Msg] = std::move(Handler);
}

void TForm::PostMessage(unsigned Msg, std::intptr_t WParam) {
    auto* E = new TPostedMessage(Msg, WParam, nullptr);
    HandOverRelease(E);
    QCoreApplication::postEvent(this, E);
}

void TForm::PostCall(std::function<void()> Fn) {
    auto* E = new TPostedMessage(0, 0, std::move(Fn));
    HandOverRelease(E);
    QCoreApplication::postEvent(this, E);
}

bool TForm::event(QEvent* E) {
    HandOverAcquire(E);
    if (E->type() != KMessageEventType) {
        return QWidget::event(E);
    }
    auto* M = static_cast<TPostedMessage*>(E);
    try {
        if (M->fFn) {
            M->fFn();
        } else if (auto It = fMessageHandlers.find(M->fMsg); It != fMessageHandlers.end()) {
            TMessageHandler Handler = It->second; // it may re-register itself
            Handler(M->fWParam);
        }
    } catch (...) {
        HandleCurrentException();
    }
    return true;
}

// --- TAlignLayout ---------------------------------------------------------------------------

TAlignLayout::TAlignLayout(QWidget* Parent) : QLayout(Parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

TAlignLayout::~TAlignLayout() {
    while (QLayoutItem* Item = takeAt(0)) {
        delete Item;
    }
}

QWidget* TAlignLayout::Add(QWidget* W, TAlign Align, int Extent, QMargins Margins) {
    addChildWidget(W);
    fEntries.push_back({new QWidgetItem(W), Align, Extent, Margins});
    invalidate();
    return W;
}

QWidget* TAlignLayout::AlignTop(QWidget* W, int Height, QMargins Margins) {
    return Add(W, TAlign::Top, Height, Margins);
}
QWidget* TAlignLayout::AlignBottom(QWidget* W, int Height, QMargins Margins) {
    return Add(W, TAlign::Bottom, Height, Margins);
}
QWidget* TAlignLayout::AlignLeft(QWidget* W, int Width, QMargins Margins) {
    return Add(W, TAlign::Left, Width, Margins);
}
QWidget* TAlignLayout::AlignRight(QWidget* W, int Width, QMargins Margins) {
    return Add(W, TAlign::Right, Width, Margins);
}
QWidget* TAlignLayout::AlignClient(QWidget* W, QMargins Margins) {
    return Add(W, TAlign::Client, 0, Margins);
}

void TAlignLayout::addItem(QLayoutItem* Item) {
    fEntries.push_back({Item, TAlign::Client, 0, {}});
    invalidate();
}

int TAlignLayout::count() const {
    return static_cast<int>(fEntries.size());
}

QLayoutItem* TAlignLayout::itemAt(int Index) const {
    return Index >= 0 && Index < count() ? fEntries[static_cast<std::size_t>(Index)].Item : nullptr;
}

QLayoutItem* TAlignLayout::takeAt(int Index) {
    if (Index < 0 || Index >= count()) {
        return nullptr;
    }
    QLayoutItem* Item = fEntries[static_cast<std::size_t>(Index)].Item;
    fEntries.erase(fEntries.begin() + Index);
    invalidate();
    return Item;
}

QSize TAlignLayout::sizeHint() const {
    int Width = 0;
    int Height = 0;
    QSize Client(0, 0);
    for (const TEntry& E : fEntries) {
        if (E.Item->isEmpty()) {
            continue;
        }
        const int H = E.Margins.left() + E.Margins.right();
        const int V = E.Margins.top() + E.Margins.bottom();
        switch (E.Align) {
        case TAlign::Top:
        case TAlign::Bottom:
            Height += E.Extent + V;
            break;
        case TAlign::Left:
        case TAlign::Right:
            Width += E.Extent + H;
            break;
        case TAlign::Client:
            Client = Client.expandedTo(E.Item->sizeHint() + QSize(H, V));
            break;
        }
    }
    const QMargins M = contentsMargins();
    return QSize(Width + Client.width() + M.left() + M.right(),
                 Height + Client.height() + M.top() + M.bottom());
}

QSize TAlignLayout::minimumSize() const {
    return QSize(0, 0);
}

void TAlignLayout::setGeometry(const QRect& Rect) {
    QLayout::setGeometry(Rect);
    QRect Free = Rect.marginsRemoved(contentsMargins());
    // Placement order by kind, each kind in the order the items were added.
    for (TAlign Kind : {TAlign::Top, TAlign::Bottom, TAlign::Left, TAlign::Right, TAlign::Client}) {
        for (const TEntry& E : fEntries) {
            if (E.Align != Kind || E.Item->isEmpty()) {
                continue;
            }
            const QMargins& M = E.Margins;
            QRect Outer;
            switch (Kind) {
            case TAlign::Top:
                Outer =
                    QRect(Free.left(), Free.top(), Free.width(), E.Extent + M.top() + M.bottom());
                Free.setTop(Outer.bottom() + 1);
                break;
            case TAlign::Bottom:
                Outer = QRect(Free.left(), Free.bottom() + 1 - (E.Extent + M.top() + M.bottom()),
                              Free.width(), E.Extent + M.top() + M.bottom());
                Free.setBottom(Outer.top() - 1);
                break;
            case TAlign::Left:
                Outer =
                    QRect(Free.left(), Free.top(), E.Extent + M.left() + M.right(), Free.height());
                Free.setLeft(Outer.right() + 1);
                break;
            case TAlign::Right:
                Outer = QRect(Free.right() + 1 - (E.Extent + M.left() + M.right()), Free.top(),
                              E.Extent + M.left() + M.right(), Free.height());
                Free.setRight(Outer.left() - 1);
                break;
            case TAlign::Client:
                Outer = Free;
                break;
            }
            // Widgets' own size limits must not fight the fixed bands.
            QRect Inner = Outer.marginsRemoved(M);
            if (QWidget* W = E.Item->widget()) {
                W->setGeometry(Inner);
            } else {
                E.Item->setGeometry(Inner);
            }
        }
    }
}

TPanel::TPanel(QWidget* Parent) : QFrame(Parent) {
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(1);
}

// --- TMemo ----------------------------------------------------------------------------------

TMemo::TMemo(bool ReadOnly, QWidget* Parent) : QPlainTextEdit(Parent) {
    setReadOnly(ReadOnly);
    setUndoRedoEnabled(false); // an undo stack would keep every logged line twice
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setCenterOnScroll(false);
    fFrame = new QTimer(this);
    fFrame->setSingleShot(true);
    fFrame->setTimerType(Qt::PreciseTimer);
    fFrame->setInterval(KMemoFrameMs);
    QObject::connect(fFrame, &QTimer::timeout, this, [this] { FrameEnded(); });
}

void TMemo::AppendLine(const QString& Line) {
    QTextDocument* Doc = document();
    // Every line ends in a line break; text typed without a final break gets one first.
    QString Insert;
    Insert.reserve(Line.size() + 2);
    if (Doc->lastBlock().length() > 1) {
        Insert += QChar('\n');
    }
    Insert += Line;
    Insert += QChar('\n');
    const bool bInFrame = fFrame->isActive();
    {
        // Within a frame the layout's news (new size, region to repaint) waits for its end.
        const QSignalBlocker Quiet(bInFrame ? Doc->documentLayout() : nullptr);
        QTextCursor Cursor(Doc);
        Cursor.movePosition(QTextCursor::End);
        Cursor.insertText(Insert);
        KeepWithinBound();
    }
    if (bInFrame) {
        bShowDue = true;
        return;
    }
    ShowEnd();
    fFrame->start();
}

void TMemo::AppendSections(const QString& Lines, const std::vector<int>& Starts) {
    const std::int64_t First = fDroppedLines + LinesShown();
    for (const int Start : Starts) {
        fSectionStarts.push_back(First + Start);
    }
    AppendLine(Lines);
}

std::int64_t TMemo::LinesShown() const {
    const QTextDocument* Doc = document();
    // The final block is empty after a line break, and a line of its own after typed text.
    const std::int64_t Blocks = Doc->blockCount() - (Doc->lastBlock().length() > 1 ? 0 : 1);
    return Blocks - (fDroppedLines > 0 ? 1 : 0);
}

void TMemo::FrameEnded() {
    if (!bShowDue) {
        return; // nothing came: the next append is shown at once
    }
    bShowDue = false;
    QAbstractTextDocumentLayout* Layout = document()->documentLayout();
    emit Layout->documentSizeChanged(Layout->documentSize());
    viewport()->update();
    ShowEnd();
    fFrame->start();
}

void TMemo::ShowEnd() {
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
}

void TMemo::Clear() {
    clear();
    fDroppedLines = 0;
    fSectionStarts.clear();
}

namespace {

// What the text from block From to the end takes, by the memo's estimate.
std::size_t MemoryFrom(const QTextDocument& Doc, const QTextBlock& From) {
    const auto Chars = static_cast<std::size_t>(Doc.characterCount() - From.position());
    const auto Lines = static_cast<std::size_t>(Doc.blockCount() - From.blockNumber());
    return Chars * TMemo::KBytesPerChar + Lines * TMemo::KBytesPerLine;
}

} // namespace

std::size_t TMemo::MemoryUsed() const {
    return MemoryFrom(*document(), document()->firstBlock());
}

void TMemo::KeepWithinBound() {
    QTextDocument* Doc = document();
    if (fMemoryBound == 0 || MemoryUsed() <= fMemoryBound) {
        return;
    }
    // The notice line stays first, and the oldest lines after it go until the text takes three
    // quarters of the bound. The document copies all the text it keeps once the text it dropped
    // adds up to some 100 KB, so a drop costs time in proportion to all the text the box holds,
    // however little goes: dropping a line at a time, a box at its bound copied itself at nearly
    // every append, and a flood of replies kept the window from answering for a tenth of a
    // second at a time.
    const bool bNotice = fDroppedLines > 0;
    const int First = bNotice ? 1 : 0;
    // Room for the notice, whose counts have at most 20 digits each.
    const std::size_t NoticeBytes =
        TMemo::KBytesPerLine +
        (96 + static_cast<std::size_t>(fSectionName.size())) * TMemo::KBytesPerChar;
    const std::size_t Keep = fMemoryBound - fMemoryBound / 4;
    const std::size_t Room = Keep > NoticeBytes ? Keep - NoticeBytes : 0;
    int Low = First, High = Doc->blockCount() - 1; // High, the final empty line, always fits
    while (Low < High) {
        const int Mid = Low + (High - Low) / 2;
        if (MemoryFrom(*Doc, Doc->findBlockByNumber(Mid)) <= Room) {
            High = Mid;
        } else {
            Low = Mid + 1;
        }
    }
    const int Dropped = Low - First;
    if (Dropped <= 0) {
        return;
    }
    QTextCursor Cursor(Doc);
    Cursor.setPosition(Doc->findBlockByNumber(First).position());
    Cursor.setPosition(Doc->findBlockByNumber(Low).position(), QTextCursor::KeepAnchor);
    Cursor.removeSelectedText();
    fDroppedLines += Dropped;
    while (fSectionStarts.size() > 1 && fSectionStarts[1] <= fDroppedLines) {
        fSectionStarts.pop_front();
    }
    QString Text = QStringLiteral("Earlier lines dropped: %1").arg(fDroppedLines);
    if (!fSectionStarts.empty() && fSectionStarts.front() < fDroppedLines) {
        Text += QStringLiteral(", %1 of them from the %2 below")
                    .arg(fDroppedLines - fSectionStarts.front())
                    .arg(fSectionName);
    }
    Text += QChar('.');
    if (!bNotice) {
        Text += QChar('\n');
    }
    QTextCursor Notice(Doc);
    if (bNotice) {
        Notice.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    }
    Notice.insertText(Text);
}

QStringList TMemo::Lines() const {
    QStringList Result = toPlainText().split(QChar('\n'));
    if (!Result.isEmpty() && Result.back().isEmpty()) {
        Result.removeLast();
    }
    return Result;
}

// --- TImage ---------------------------------------------------------------------------------

TImage::TImage(QWidget* Parent) : QLabel(Parent) {
    setAlignment(Qt::AlignCenter);
}

void TImage::mousePressEvent(QMouseEvent* E) {
    if (E->button() == Qt::LeftButton) {
        bPressed = true;
    }
    QLabel::mousePressEvent(E);
}

void TImage::mouseReleaseEvent(QMouseEvent* E) {
    const bool bClick =
        bPressed && E->button() == Qt::LeftButton && rect().contains(E->position().toPoint());
    if (E->button() == Qt::LeftButton) {
        bPressed = false;
    }
    QLabel::mouseReleaseEvent(E);
    if (bClick) {
        emit clicked();
    }
}

void ExposeLabelText(QLabel* Label, const QString& Caption) {
    Label->setAccessibleName(Label->text().isEmpty() ? Caption : Label->text());
}
