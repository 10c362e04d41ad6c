// The real bench window in-process on the offscreen platform, driven by clicks and typing,
// against a scripted peer on 127.0.0.1 that records what the window sends and sends what the
// test tells it.
#include <gtest/gtest.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestHelpers.h"
#include <kolmsim/KolmSim.h>
#include <pokebench/MainUnit.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <queue/ReplyLog.h>
#include <testsupport/ScriptedPeer.h>
#include <toolkit/KolmToolkit.h>

using namespace pokebench;
using namespace std::chrono_literals;

namespace {

// Limits each wait in the loop, so a condition that never comes true fails the test after five
// seconds instead of hanging it.
constexpr int KDeadlineMs = 5000;

// A message frame with its length and checksum filled in around the given item frames.
std::string Frame(char MID, const std::string& Items) {
    // Lays out the MID, a four-byte length with the low byte first, the items and one checksum
    // byte. The length counts the items only, and the checksum makes all bytes add up to a
    // multiple of 256: an empty 'Q' frame is 51 00 00 00 00 AF, and 51 + AF is 100 hex.
    std::string F = std::string(1, MID) + StrToLStr(Items);
    AddChecksum(F, true);
    return F;
}

// Puts the DID and a two-byte length, both low byte first, before the payload. DID 0x0105 with
// payload 05 A5 gives 05 01 02 00 05 A5.
std::string Item(std::uint16_t DID, const std::string& Payload) {
    return IntAsStr(DID) + StrToLStr16(Payload);
}

} // namespace

// The order of the members matters: they are destroyed from last to first, so the form and its
// connection go while the peer, the error capture and the protocol tables are still there.
class MainFormTest : public ::testing::Test {
protected:
    TApplication& App = TestApplication();
    TProtocolStartup Startup{{RegisterRegAccessDIDs}};
    TErrorCapture Errors;
    TScriptedPeer Peer;
    std::unique_ptr<TMainForm> Form;

    void SetUp() override { MakeForm(Peer.Port()); }

    // The wait for exposure makes sure the window is laid out before a test clicks at positions in
    // it.
    void MakeForm(std::uint16_t Port) {
        Form = std::make_unique<TMainForm>(Port);
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }

    // Posted messages and idle decoding happen only while the application's loop runs, so tests
    // wait for their effects here and not by sleeping.
    bool Until(const std::function<bool()>& Cond) { return App.RunUntil(Cond, KDeadlineMs); }

    void Click(QAbstractButton* Button) { QTest::mouseClick(Button, Qt::LeftButton); }

    // Text must match the row exactly, with two digits: "05", not "5". A failed ASSERT in this and
    // the other helpers leaves only the helper, and the calling test runs on.
    void SelectOffset(const QString& Text, Qt::KeyboardModifiers Modifiers = {}) {
        auto Items = Form->OffsetList->findItems(Text, Qt::MatchExactly);
        ASSERT_EQ(Items.size(), 1);
        // Brings the row into view first; the rectangle of a row scrolled out of sight lies
        // outside the viewport, and the click would miss it.
        Form->OffsetList->scrollToItem(Items.front());
        QTest::mouseClick(Form->OffsetList->viewport(), Qt::LeftButton, Modifiers,
                          Form->OffsetList->visualItemRect(Items.front()).center());
    }

    void TypeData(const QString& Text) {
        Form->DataEdit->selectAll();
        // Deletes explicitly, because with an empty Text no key would follow to replace the
        // selected characters.
        QTest::keyClick(Form->DataEdit, Qt::Key_Delete);
        QTest::keyClicks(Form->DataEdit, Text);
    }

    void TypeQueueLine(const QString& Line) {
        QTest::keyClicks(Form->QueueMemo, Line);
        QTest::keyClick(Form->QueueMemo, Qt::Key_Return);
    }

    // ExpectedConnections counts all connections since the peer started, so a test that connects
    // again passes 2. The buttons have already changed when the click returns, but the peer may
    // accept a little later, hence the second wait.
    void Connect(int ExpectedConnections = 1) {
        Click(Form->ConnectButton);
        ASSERT_TRUE(Form->DisconnectButton->isVisible());
        ASSERT_TRUE(Peer.WaitForConnections(ExpectedConnections, 5s));
    }

    void Disconnect() {
        Click(Form->DisconnectButton);
        ASSERT_TRUE(Form->ConnectButton->isVisible());
        // The buttons change within the click, whereas this line arrives through a posted message
        // and needs the loop.
        ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines().endsWith("Connection reset."); }));
    }

    // Sends from the peer and waits until the window has counted the bytes.
    void PeerSends(const std::string& Bytes) {
        // Compares against the count before sending because the counter is never reset. The match
        // is exact, so no other bytes may be under way. Counted does not mean decoded: a test that
        // needs the log must wait for that separately.
        std::int64_t Before = Form->BytesGot();
        ASSERT_TRUE(Peer.Send(Bytes));
        ASSERT_TRUE(Until(
            [&] { return Form->BytesGot() == Before + static_cast<std::int64_t>(Bytes.size()); }));
    }

    // Runs the loop until the log has Count lines and the idle handler has nothing left.
    bool LogReaches(qsizetype Count) {
        // Accepts more than Count lines as well, so callers compare the exact text afterwards.
        return Until([&] { return Form->LogMemo->Lines().size() >= Count; });
    }
};

TEST_F(MainFormTest, StartsDisconnectedWithEveryControlAsTabled) {
    TMainForm& F = *Form;
    EXPECT_EQ(F.windowTitle(), "Kolm Register Vettor");
    EXPECT_EQ(F.size(), QSize(995, 690));
    EXPECT_EQ(F.Panel1->geometry(), QRect(0, 0, 995, 690));
    EXPECT_EQ(F.Panel2->width(), 480);
    EXPECT_EQ(F.Panel2->height(), F.Panel1->contentsRect().height());
    EXPECT_EQ(F.Panel3->x(), F.Panel2->geometry().right() + 1);

    // The column: register area (8 above and below), host group, counter, log to the bottom.
    const QRect Inside = F.Panel2->contentsRect();
    EXPECT_EQ(F.Panel4->geometry(), QRect(Inside.left(), Inside.top() + 8, Inside.width(), 176));
    // QRect's bottom() is the last row inside the rectangle, one less than top plus height. Panel4
    // starts 8 down and is 176 high, so its bottom is 183, and adding 9 gives 192, which is 8 +
    // 176 + 8.
    EXPECT_EQ(F.GroupBox1->geometry(),
              QRect(Inside.left(), F.Panel4->geometry().bottom() + 9, Inside.width(), 56));
    EXPECT_EQ(F.BytesGotLabel->geometry(),
              QRect(Inside.left(), F.GroupBox1->geometry().bottom() + 1, Inside.width(), 16));
    EXPECT_EQ(F.LogMemo->y(), F.BytesGotLabel->geometry().bottom() + 1);
    EXPECT_EQ(F.LogMemo->geometry().bottom(), Inside.bottom());

    EXPECT_EQ(F.Panel5->geometry(), QRect(0, 0, 96, 176));
    EXPECT_EQ(F.Label1->geometry(), QRect(0, 0, 96, 16));
    EXPECT_EQ(F.OffsetList->geometry(), QRect(0, 16, 96, 160));
    EXPECT_EQ(F.Panel6->geometry(), QRect(96, 0, F.Panel4->width() - 96, 176));
    EXPECT_EQ(F.DataLabel->geometry(), QRect(0, 0, F.Panel6->width(), 16));
    EXPECT_EQ(F.DataEdit->geometry().topLeft(), QPoint(0, 16));
    EXPECT_EQ(F.DataEdit->width(), F.Panel6->width());
    EXPECT_EQ(F.Panel7->geometry(), QRect(0, F.DataEdit->geometry().bottom() + 1, 80,
                                          176 - F.DataEdit->geometry().bottom() - 1));
    EXPECT_EQ(F.ReadButton->geometry(), QRect(0, 0, 80, 24));
    EXPECT_EQ(F.WriteButton->geometry(), QRect(0, 24, 80, 24));
    EXPECT_EQ(F.ExecuteButton->geometry(), QRect(0, F.Panel7->height() - 24, 80, 24));
    EXPECT_EQ(F.QueueMemo->geometry(),
              QRect(80, F.Panel7->y(), F.Panel6->width() - 80, F.Panel7->height()));
    EXPECT_EQ(F.butADC_StreamStart->geometry(), QRect(104, 56, 75, 25));
    EXPECT_EQ(F.butADC_StreamStart->parentWidget(), F.Panel3);
    EXPECT_EQ(F.ConnectButton->size(), QSize(75, 25));
    EXPECT_EQ(F.ConnectButton->geometry().right(), F.GroupBox1->contentsRect().right() - 8);
    EXPECT_EQ(F.HostEdit->x(), F.GroupBox1->contentsRect().left() + 8);
    // The pixel left of the button is x() - 1; the other 8 are the edit's own right margin.
    EXPECT_EQ(F.HostEdit->geometry().right(), F.ConnectButton->x() - 1 - 8);

    EXPECT_EQ(F.GroupBox1->title(), "Device Host/IP");
    EXPECT_EQ(F.HostEdit->text(), "127.0.0.1");
    EXPECT_TRUE(F.HostEdit->isEnabled());
    EXPECT_TRUE(F.ConnectButton->isVisible());
    EXPECT_FALSE(F.DisconnectButton->isVisible());
    EXPECT_EQ(F.DisconnectButton->text(), "Disconnect");
    // The casts give the braced list a single element type, which the loop needs.
    for (QWidget* W :
         {static_cast<QWidget*>(F.ReadButton), static_cast<QWidget*>(F.WriteButton),
          static_cast<QWidget*>(F.ExecuteButton), static_cast<QWidget*>(F.QueueMemo)}) {
        EXPECT_FALSE(W->isEnabled()) << W->objectName().toStdString();
    }
    EXPECT_TRUE(F.butADC_StreamStart->isEnabled());
    EXPECT_TRUE(F.LogMemo->isReadOnly());
    EXPECT_FALSE(F.QueueMemo->isReadOnly());
    EXPECT_EQ(F.BytesGotLabel->text(), "");
    EXPECT_EQ(F.Label1->text(), "Register Offset");
    EXPECT_EQ(F.Label1->alignment(), Qt::AlignCenter);

    ASSERT_EQ(F.OffsetList->count(), 74);
    EXPECT_EQ(F.OffsetList->item(0)->text(), "00");
    // The offsets have gaps: row 73 would be 49 hex if they ran on without any. Tests therefore
    // look rows up by text, not by number.
    EXPECT_EQ(F.OffsetList->item(73)->text(), "DC");
    EXPECT_EQ(F.OffsetList->currentRow(), 23);
    EXPECT_EQ(F.OffsetList->selectedItems().value(0)->text(), "17");
    EXPECT_EQ(F.OffsetList->visualItemRect(F.OffsetList->item(0)).height(), 15);
    EXPECT_EQ(F.DataLabel->text(), "Data(8-bit)");
    // The edit is created with "0"; the two digits show that the form has already formatted it for
    // the register selected at the start.
    EXPECT_EQ(F.DataEdit->text(), "00");

    // Every control carries its name; inputs say what they are to a screen reader.
    for (const char* Name : {"Panel1",        "Panel2",
                             "Panel3",        "BytesGotLabel",
                             "GroupBox1",     "HostEdit",
                             "ConnectButton", "DisconnectButton",
                             "LogMemo",       "Panel4",
                             "Panel5",        "Label1",
                             "OffsetList",    "Panel6",
                             "DataLabel",     "DataEdit",
                             "Panel7",        "ReadButton",
                             "WriteButton",   "ExecuteButton",
                             "QueueMemo",     "butADC_StreamStart"}) {
        // The search starts at the form and goes down through its children, so it also fails for a
        // control that was never placed in the window.
        EXPECT_NE(F.findChild<QWidget*>(Name), nullptr) << Name;
    }
    EXPECT_EQ(F.HostEdit->accessibleName(), "Device Host/IP");
    EXPECT_EQ(F.OffsetList->accessibleName(), "Register Offset");
    EXPECT_EQ(F.DataEdit->accessibleName(), "Data");
    EXPECT_EQ(F.QueueMemo->accessibleName(), "Queue");
    EXPECT_EQ(F.LogMemo->accessibleName(), "Log");
    EXPECT_EQ(F.BytesGotLabel->accessibleName(), "Got Bytes");

    EXPECT_TRUE(SaveWidgetPng(Form.get(), POKEBENCH_ARTIFACT_DIR "/pokebench_window.png"));
    Connect();
    // Hiding one button and showing the other only requests a new layout; the geometry below is
    // right once the loop has carried it out.
    App.ProcessMessages();
    EXPECT_EQ(F.DisconnectButton->geometry(), F.ConnectButton->geometry());
    EXPECT_EQ(F.HostEdit->geometry().right(), F.DisconnectButton->x() - 1 - 8);
    EXPECT_TRUE(SaveWidgetPng(Form.get(), POKEBENCH_ARTIFACT_DIR "/pokebench_connected.png"));
}

TEST_F(MainFormTest, DataFieldFollowsTheSelectedRegister) {
    SelectOffset("18");
    EXPECT_EQ(Form->DataLabel->text(), "Data(32-bit)");
    EXPECT_EQ(Form->DataEdit->text(), "00000000");
    TypeData("12345678");
    SelectOffset("05");
    EXPECT_EQ(Form->DataLabel->text(), "Data(8-bit)");
    // Selecting an 8-bit register keeps the low byte of 12345678. The other bytes are gone for
    // good, which the return to 18 below confirms.
    EXPECT_EQ(Form->DataEdit->text(), "78");
    SelectOffset("18");
    EXPECT_EQ(Form->DataLabel->text(), "Data(32-bit)");
    EXPECT_EQ(Form->DataEdit->text(), "00000078");

    // Text that is no hex field counts as 0; the keyboard selects too.
    struct {
        const char* Typed;
        const char* Shown;
    } Cases[] = {{"", "00000000"},         {"12 34", "00000000"},        {"-5", "00000000"},
                 {"0x12", "00000000"},     {"G1", "00000000"},           {"100000000", "00000000"},
                 {"FFFFFFFF", "FFFFFFFF"}, {"000000000012", "00000012"}, {"ab", "000000AB"}};
    // The limit is on the value, not on the number of digits: 100000000 needs 33 bits and counts
    // as 0, while the twelve digits of 000000000012 give 12.
    for (auto& C : Cases) {
        // Selects 17 before typing, since selecting formats the field. Offsets 17 and 18 are
        // neighbouring rows, so one Down key then moves to a 32-bit register, which shows the
        // whole value.
        SelectOffset("17");
        TypeData(C.Typed);
        QTest::keyClick(Form->OffsetList, Qt::Key_Down);
        EXPECT_EQ(Form->OffsetList->selectedItems().value(0)->text(), "18");
        EXPECT_EQ(Form->DataEdit->text(), C.Shown) << C.Typed;
    }

    // A click on the register already selected formats the typed text again.
    TypeData("1234");
    // Offset 18 is still selected from the last case, so the current row does not change and only
    // the list's click signal can cause the formatting.
    SelectOffset("18");
    EXPECT_EQ(Form->DataEdit->text(), "00001234");
}

// Fills the queue through the buttons or by typing, executes, and checks what the peer got.
TEST_F(MainFormTest, ExecuteSendsTheWholeQueueAsOneMessage) {
    // The cases share one connection and one window, so each must leave the queue empty for the
    // next; Execute does that.
    Connect();
    struct {
        const char* Name;
        std::function<void()> Fill;
        const char* Bytes;
    } Cases[] = {
        {"empty", [] {}, "51 00 00 00 00 AF"},
        {"no marker", [&] { TypeQueueLine("no command here"); }, "51 00 00 00 00 AF"},
        {"Read 17",
         [&] {
             // The queue line is 17>. It becomes MID 51, length 5 and an item with DID 0101 and
             // the one payload byte 17; 90 brings the sum to 100 hex.
             SelectOffset("17");
             Click(Form->ReadButton);
         },
         "51 05 00 00 00 01 01 01 00 17 90"},
        {"Write 18",
         [&] {
             // A queue with nothing but this write goes out with MID 43, while the cases below
             // that also hold a read use 51. The data follows the offset with its low byte first:
             // 78 56 34 12.
             SelectOffset("18");
             TypeData("12345678");
             Click(Form->WriteButton);
         },
         "43 09 00 00 00 05 01 05 00 18 78 56 34 12 7D"},
        {"typed write then read",
         [&] {
             // Typed offsets need no leading zero. Both items share one message: 6 bytes for the
             // write and 5 for the read make the length 0B.
             TypeQueueLine("5<A5");
             TypeQueueLine("18>");
         },
         "51 0B 00 00 00 05 01 02 00 05 A5 01 01 01 00 18 D7"},
        {"Write 05 then typed read",
         [&] {
             // The same queue made partly with the button must give the same bytes as the typed
             // one above.
             SelectOffset("05");
             TypeData("A5");
             Click(Form->WriteButton);
             TypeQueueLine("18>");
         },
         "51 0B 00 00 00 05 01 02 00 05 A5 01 01 01 00 18 D7"},
    };
    for (auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Makes the received bytes those of this case alone, so they can be compared as a whole.
        Peer.ClearReceived();
        // Gives Execute something to remove, or the check for an empty log below would prove
        // nothing.
        Form->LogMemo->AppendLine(QStringLiteral("old line"));
        C.Fill();
        Click(Form->ExecuteButton);
        std::string Expected = HexBytes(C.Bytes);
        // Waits for as many bytes as expected before comparing; the peer may get them after the
        // click has returned.
        ASSERT_TRUE(Peer.WaitForReceived(Expected.size(), 5s));
        EXPECT_EQ(StrToHex(Peer.Received()), StrToHex(Expected));
        EXPECT_EQ(Form->QueueMemo->toPlainText(), "");
        EXPECT_EQ(Form->LogMemo->toPlainText(), "");
    }
    EXPECT_TRUE(Errors.Texts().isEmpty());
}

TEST_F(MainFormTest, ButtonsAppendLinesOfTheFixedForm) {
    Connect();
    SelectOffset("05");
    TypeData("A5");
    Click(Form->WriteButton);
    SelectOffset("18");
    TypeData("12345678");
    Click(Form->WriteButton);
    SelectOffset("DC");
    Click(Form->ReadButton);
    // The offset is written without its leading zero, so 05 becomes 5, while the data keeps the
    // digits shown in the field.
    EXPECT_EQ(Form->QueueMemo->Lines(), QStringList({"5<A5", "18<12345678", "DC>"}));

    // A Ctrl+click does not take the selection away.
    SelectOffset("DC", Qt::ControlModifier);
    EXPECT_EQ(Form->OffsetList->selectedItems().value(0)->text(), "DC");
    EXPECT_TRUE(Errors.Texts().isEmpty());

    // With no offset selected nothing is appended and the box says why.
    Form->OffsetList->clearSelection();
    // Clearing the selection from code does not pass through the list's selection command, so it
    // can empty the list where a Ctrl+click cannot. Both handlers then fail while reading the
    // offset, before they append.
    Click(Form->ReadButton);
    Click(Form->WriteButton);
    EXPECT_EQ(Errors.Texts(),
              QStringList({"No register offset selected.", "No register offset selected."}));
    EXPECT_EQ(Form->QueueMemo->Lines().size(), 3);
}

TEST_F(MainFormTest, BadQueueLineKeepsTheQueueAndSendsNothing) {
    Connect();
    struct {
        const char* Line;
        const char* Error;
    } Cases[] = {
        {"5<17>", "'$17>' is not a valid integer value."},
        {" 17>", "'$ 17' is not a valid integer value."},
        {"17<FF ", "'$FF ' is not a valid integer value."},
        {"19<0", "Attempted to calc TWriteRegDataItem payload with invalid size."},
    };
    // The first three fail in conversion: in "5<17>" all the text after '<' is taken as data, and
    // blanks before or after the digits are not trimmed. "19<0" converts, but register 19 has no
    // size that a write can use.
    for (auto& C : Cases) {
        SCOPED_TRACE(C.Line);
        Errors.Clear();
        // A good line stands before the bad one to show that a queue goes out as a whole or not at
        // all.
        TypeQueueLine("17>");
        TypeQueueLine(C.Line);
        const QString Queue = Form->QueueMemo->toPlainText();
        Form->LogMemo->AppendLine(QStringLiteral("old line"));
        Click(Form->ExecuteButton);
        EXPECT_EQ(Errors.Texts(), QStringList(C.Error));
        EXPECT_EQ(Form->QueueMemo->toPlainText(), Queue);
        // The log is emptied before the message is built, so the old line goes even though nothing
        // is sent.
        EXPECT_EQ(Form->LogMemo->toPlainText(), "");
        // The failed Execute left its text in the queue, and the next case must not inherit it.
        Form->QueueMemo->clear();
    }
    // The next message is the first thing the peer sees.
    Click(Form->ExecuteButton);
    // Nothing clears the received bytes in this test, so anything sent by a failed case would
    // stand before these six and break the comparison.
    ASSERT_TRUE(Peer.WaitForReceived(6, 5s));
    EXPECT_EQ(StrToHex(Peer.Received()), "5100000000AF");
}

TEST_F(MainFormTest, AdcStartSendsTheFixedMessage) {
    Connect();
    // Stays in the queue to show that ADC Start neither sends nor clears it.
    TypeQueueLine("17>");
    // A click and assistive technology's Press send the same ten bytes.
    const std::function<void()> Ways[] = {
        [&] { Click(Form->butADC_StreamStart); },
        [&] { ASSERT_TRUE(DoAccessibleAction(Form->butADC_StreamStart, "Press")); },
    };
    for (const auto& Press : Ways) {
        Peer.ClearReceived();
        Press();
        // Waits with the loop running, because Qt's accessible press animates the button and the
        // click itself comes later from a timer.
        ASSERT_TRUE(Until([&] { return Peer.Received().size() >= 10; }));
        EXPECT_EQ(StrToHex(Peer.Received()), "43040000000111000"
                                             "0A7");
        EXPECT_EQ(Form->QueueMemo->Lines(), QStringList("17>"));
    }
}

TEST_F(MainFormTest, RepliesAreLoggedItemByItem) {
    Connect();
    // Two messages in one block: a register reply and a raw item each get their lines.
    std::string Reply = Frame('R', Item(0x0101, HexBytes("17 5A")));
    // DID 1101 is not among the registered ones, so its item is decoded as raw, while the item
    // after it in the same message still gets its own class.
    std::string Raw =
        Frame('R', Item(0x1101, HexBytes("01 02 0A")) + Item(0x0105, HexBytes("18 78 56 34 12")));
    PeerSends(Reply + Raw);
    // The first reply has six lines. The second has ten: its MID, four for the raw item, four for
    // the register item, and the closing empty line.
    ASSERT_TRUE(LogReaches(6 + 10));
    EXPECT_EQ(Form->LogMemo->Lines(),
              QStringList({"MID: R", "TReadRegReplyDataItem", "Register Offset: 17",
                           "Register Data: 5A", "", "", "MID: R", "TRawDataItem", "DID: 1101",
                           "Payload: 01020A", "", "TWriteRegReplyDataItem", "Register Offset: 18",
                           "Register Data: 12345678", "", ""}));

    // These lines are only for the picture below; the queue is not executed.
    TypeQueueLine("5<A5");
    TypeQueueLine("18>");
    App.ProcessMessages();
    EXPECT_TRUE(SaveWidgetPng(Form.get(), POKEBENCH_ARTIFACT_DIR "/pokebench_replies.png"));

    // A message split over two blocks is logged once its last byte is there.
    Form->LogMemo->clear();
    std::string Split = Frame('Q', Item(0x0101, HexBytes("DC 01 00 00 00")));
    // Seven of the frame's fifteen bytes: the MID, the four length bytes and the item's DID. The
    // length is therefore known, but the frame is not complete.
    PeerSends(Split.substr(0, 7));
    // Half a frame: the idle handler finds nothing to cut and rests.
    bool Done = false;
    // Called directly so that its answer can be seen; the loop would keep Done to itself.
    Form->IdleParseMessage(Done);
    EXPECT_TRUE(Done);
    EXPECT_EQ(Form->LogMemo->toPlainText(), "");
    PeerSends(Split.substr(7));
    ASSERT_TRUE(LogReaches(6));
    EXPECT_EQ(Form->LogMemo->Lines(),
              QStringList({"MID: Q", "TReadRegReplyDataItem", "Register Offset: DC",
                           "Register Data: 00000001", "", ""}));
    EXPECT_TRUE(Errors.Texts().isEmpty());
}

TEST_F(MainFormTest, BadChecksumStopsDecodingUntilTheNextConnect) {
    Connect();
    std::string Good1 = Frame('R', Item(0x0101, HexBytes("01 11")));
    std::string Bad = Frame('R', Item(0x0101, HexBytes("02 22")));
    // Changes one bit of the last byte, the checksum. The length stays right, so the frame is
    // still cut out at its proper end and only its sum fails.
    Bad.back() = static_cast<char>(Bad.back() ^ 0x01);
    std::string Good2 = Frame('R', Item(0x0101, HexBytes("03 33")));
    PeerSends(Good1 + Bad + Good2);
    ASSERT_TRUE(Until([&] { return !Errors.Texts().isEmpty(); }));
    EXPECT_EQ(Errors.Texts(), QStringList("Bad checksum."));
    // The handler is removed along with the error, so Good2 stays in the input although it arrived
    // whole.
    EXPECT_FALSE(App.HasOnIdle());
    // Only decoding stops: the device is read on, up to the input's bound.
    EXPECT_FALSE(Form->ReadingHeld());

    // More bytes are counted but not decoded: the idle handler is gone.
    std::string Good3 = Frame('R', Item(0x0101, HexBytes("04 44")));
    PeerSends(Good3);
    EXPECT_FALSE(App.HasOnIdle());
    // Six lines are those of Good1 alone.
    EXPECT_EQ(Form->LogMemo->Lines().size(), 6);
    EXPECT_EQ(Form->LogMemo->Lines().value(2), "Register Offset: 1");
    EXPECT_EQ(Errors.Texts().size(), 1);

    // After a new connect the bytes left over are decoded first.
    Disconnect();
    Connect(2);
    // Six lines of Good1, one for the reset, and twelve for Good2 and Good3.
    ASSERT_TRUE(LogReaches(6 + 1 + 12));
    QStringList Lines = Form->LogMemo->Lines();
    EXPECT_EQ(Lines.value(6), "Connection reset.");
    EXPECT_EQ(Lines.value(7 + 2), "Register Offset: 3");
    EXPECT_EQ(Lines.value(7 + 6 + 2), "Register Offset: 4");
    // Still one error: the bad frame had already been taken out of the input when it failed, so
    // connecting again does not meet it a second time.
    EXPECT_EQ(Errors.Texts().size(), 1);
    EXPECT_FALSE(Form->ReadingHeld());
}

// After a bad frame the device is read on and counted until the input reaches its bound, where
// the link holds; a device that closes then is still seen closing, and what it sent before is
// read to its end.
TEST_F(MainFormTest, AHeldLinkStillSeesTheDeviceCloseAndLosesNothing) {
    constexpr std::size_t KBound = 4096;
    Form->SetInStrBound(KBound);
    Connect();
    std::string Bad = Frame('R', Item(0x0101, HexBytes("02 22")));
    Bad.back() = static_cast<char>(Bad.back() ^ 0x01);
    PeerSends(Bad);
    ASSERT_TRUE(Until([&] { return !Errors.Texts().isEmpty(); }));
    // Three times the bound, 12288 bytes. PeerSends waits until all of them are counted, so the
    // input is then past its bound and the link must be holding.
    const std::string More(3 * KBound, 'x');
    PeerSends(More);
    ASSERT_TRUE(Form->ReadingHeld());
    // Uses Send and not PeerSends: a held link does not read these bytes yet, so waiting for their
    // count here would run into the deadline.
    ASSERT_TRUE(Peer.Send(More));
    Peer.DropConnection();
    ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines().endsWith("Connection reset."); }));
    EXPECT_FALSE(Form->Connected());
    // A close by the device leaves the buttons alone; the user still has to press Disconnect.
    EXPECT_TRUE(Form->DisconnectButton->isVisible());
    // The counts are posted, so the total is waited for: 12 bytes of the bad frame and twice 12288
    // make 24588.
    ASSERT_TRUE(Until([&] {
        return Form->BytesGot() == static_cast<std::int64_t>(Bad.size() + 2 * More.size());
    }));
    EXPECT_EQ(Errors.Texts(), QStringList("Bad checksum."));
}

TEST_F(MainFormTest, CounterKeepsCountingOverReconnects) {
    Connect();
    // A frame header announcing more than the window holds: counted, never decoded, and its
    // bytes go with the connection.
    std::string Junk = HexBytes("51 FF FF FF 7F 00 00 00 00 00 00 00 00 00 00 00 00");
    // The count reaches assistive technology as shown.
    auto Shows = [&](const QString& Text) {
        // Checks the visible text and the accessible name together, so the two cannot drift apart
        // unnoticed.
        EXPECT_EQ(Form->BytesGotLabel->text(), Text);
        EXPECT_EQ(AccessibleFacts(Form->BytesGotLabel).Name, Text);
    };
    EXPECT_EQ(AccessibleFacts(Form->BytesGotLabel).Name, "Got Bytes");
    // The first five bytes are the MID and a length of 7FFFFFFF hex. Ten bytes and then five more
    // make the 15 that the log reports as dropped.
    PeerSends(Junk.substr(0, 10));
    Shows("Got Bytes: 10");
    PeerSends(Junk.substr(10, 5));
    Shows("Got Bytes: 15");

    TypeQueueLine("17>");
    // Shows that disconnecting adds to the log without clearing it.
    Form->LogMemo->AppendLine(QStringLiteral("kept"));
    Disconnect();
    EXPECT_FALSE(Form->QueueMemo->isEnabled());
    EXPECT_EQ(Form->QueueMemo->Lines(), QStringList("17>"));
    EXPECT_EQ(Form->LogMemo->Lines(),
              QStringList({"kept", "Dropped 15 bytes of a message longer than the window can hold.",
                           "Connection reset."}));
    EXPECT_TRUE(Form->HostEdit->isEnabled());

    Connect(2);
    EXPECT_EQ(Form->QueueMemo->Lines(), QStringList("17>"));
    PeerSends(std::string(7, '\0'));
    // 15 from the first connection and 7 from the second.
    Shows("Got Bytes: 22");
}

// Every control as assistive technology sees it while connected, and the keyboard's way
// through them.
TEST_F(MainFormTest, EveryControlHasANameARoleAndItsPlace) {
    Connect();
    const QStringList Focus{"SetFocus"};
    // Within this test the name hides the fixture's Click helper.
    const QStringList Click{"Press", "SetFocus"};
    // The list describes the connected state: HostEdit is disabled then and offers no action,
    // while DataEdit can take the focus.
    const std::vector<TAccessibleControl> Controls = {
        {"BytesGotLabel", "Got Bytes", QAccessible::StaticText, {}},
        {"GroupBox1", "Device Host/IP", QAccessible::Grouping, {}},
        {"HostEdit", "Device Host/IP", QAccessible::EditableText, {}},
        {"ConnectButton", "Connect", QAccessible::Button, Click},
        {"DisconnectButton", "Disconnect", QAccessible::Button, Click},
        {"LogMemo", "Log", QAccessible::EditableText, Focus},
        {"Label1", "Register Offset", QAccessible::StaticText, {}},
        {"OffsetList", "Register Offset", QAccessible::List, {}},
        {"DataLabel", "Data(8-bit)", QAccessible::StaticText, {}},
        {"DataEdit", "Data", QAccessible::EditableText, Focus},
        {"ReadButton", "Read", QAccessible::Button, Click},
        {"WriteButton", "Write", QAccessible::Button, Click},
        {"ExecuteButton", "Execute", QAccessible::Button, Click},
        {"QueueMemo", "Queue", QAccessible::EditableText, Focus},
        {"butADC_StreamStart", "ADC Start", QAccessible::Button, Click},
    };
    EXPECT_EQ(AccessibleDifferences(Form.get(), Controls), QStringList());
    // Contains both Connect and Disconnect although only one is visible, since a hidden control
    // keeps its place in the tab order.
    EXPECT_EQ(TabOrder(Form.get()),
              QStringList({"HostEdit", "ConnectButton", "DisconnectButton", "LogMemo", "OffsetList",
                           "DataEdit", "ReadButton", "WriteButton", "ExecuteButton", "QueueMemo",
                           "butADC_StreamStart"}));
}

TEST_F(MainFormTest, PeerClosingLogsConnectionResetAndKeepsTheControls) {
    Connect();
    Peer.DropConnection();
    // Compares the whole log: no bytes were received, so no line about dropped bytes may stand
    // before the reset.
    ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines() == QStringList("Connection reset."); }));
    EXPECT_TRUE(Form->DisconnectButton->isVisible());
    EXPECT_TRUE(Form->ExecuteButton->isEnabled());
    EXPECT_FALSE(Form->HostEdit->isEnabled());
}

TEST(MainFormRefused, RefusedConnectionLogsTheCode) {
    TApplication& App = TestApplication();
    TProtocolStartup Startup{{RegisterRegAccessDIDs}};
    // A port that is bound but not listening refuses every connection.
    int hSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which
    // port it was.
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof Addr;
    ASSERT_EQ(::bind(hSocket, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr), 0);
    ASSERT_EQ(::getsockname(hSocket, reinterpret_cast<sockaddr*>(&Addr), &Len), 0);
    {
        // The inner block destroys the form before the socket is closed, so the port stays taken,
        // and refusing, for as long as the form uses it.
        TMainForm Form(ntohs(Addr.sin_port));
        Form.show();
        QTest::mouseClick(Form.ConnectButton, Qt::LeftButton);
        // Needs no loop: ConnectTo returns its status within the click, and the line is written at
        // once.
        EXPECT_EQ(Form.LogMemo->Lines(), QStringList("Error 1203 from TClientSock.ConnectTo."));
        EXPECT_TRUE(Form.ConnectButton->isVisible());
        EXPECT_FALSE(Form.DisconnectButton->isVisible());
        EXPECT_TRUE(Form.HostEdit->isEnabled());
        EXPECT_FALSE(Form.ExecuteButton->isEnabled());
        App.ProcessMessages();
    }
    ::close(hSocket);
}

// The bench against the device emulator, which writes every answer one byte at a time.
TEST(MainFormDevice, WritesAndReadsBackARegister) {
    TApplication& App = TestApplication();
    TProtocolStartup Startup{{RegisterRegAccessDIDs}};
    TErrorCapture Errors;
    TKolmSimOptions Options;
    // Leaves the choice of port to the system; the form asks the emulator for the real one after
    // it has started.
    Options.Port = 0;
    TKolmSim Sim(Options);
    Sim.Start();
    Sim.SetFault("split");
    TMainForm Form(Sim.Port());
    Form.show();
    QTest::mouseClick(Form.ConnectButton, Qt::LeftButton);
    ASSERT_TRUE(Form.DisconnectButton->isVisible());

    auto Items = Form.OffsetList->findItems("18", Qt::MatchExactly);
    ASSERT_EQ(Items.size(), 1);
    Form.OffsetList->scrollToItem(Items.front());
    QTest::mouseClick(Form.OffsetList->viewport(), Qt::LeftButton, {},
                      Form.OffsetList->visualItemRect(Items.front()).center());
    // The data is typed after the offset is selected, since selecting formats the field; typing
    // over the selected text replaces it.
    Form.DataEdit->selectAll();
    QTest::keyClicks(Form.DataEdit, "CAFE0042");
    QTest::mouseClick(Form.WriteButton, Qt::LeftButton);
    QTest::mouseClick(Form.ReadButton, Qt::LeftButton);
    // Write and read go out as one message, so the answer is one reply with two items under a
    // single MID: 1 + 4 + 4 + 1 lines.
    QTest::mouseClick(Form.ExecuteButton, Qt::LeftButton);

    const QStringList Expected = {"MID: R",
                                  "TWriteRegReplyDataItem",
                                  "Register Offset: 18",
                                  "Register Data: CAFE0042",
                                  "",
                                  "TReadRegReplyDataItem",
                                  "Register Offset: 18",
                                  "Register Data: CAFE0042",
                                  "",
                                  ""};
    ASSERT_TRUE(
        App.RunUntil([&] { return Form.LogMemo->Lines().size() >= Expected.size(); }, KDeadlineMs));
    EXPECT_EQ(Form.LogMemo->Lines(), Expected);
    // Looks into the emulator itself, so the test does not rest on the reply text alone.
    EXPECT_EQ(Sim.RegValue(0x18), 0xCAFE0042u);
    EXPECT_TRUE(Errors.Texts().isEmpty());
}
