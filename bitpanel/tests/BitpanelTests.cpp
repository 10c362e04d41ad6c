// The port panel's real window in-process on Qt's offscreen platform, against a scripted peer on
// 127.0.0.1 (exact bytes) and against the device emulator (behaviour end to end).
#include <bitpanel/MainUnit.h>
#include <kolmsim/KolmSim.h>
#include <protocol/KolmDataItems.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HexBytes.h>
#include <testsupport/ScriptedPeer.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using namespace bitpanel;

namespace {

const std::string KQueryFrame = HexBytes("4D 0A 00 00 00 01 01 01 00 48 01 01 01 00 4C 0F");

std::string WritePortRegsFrame(std::uint32_t Dir, std::uint32_t Level) {
    return Frame('M',
                 HexBytes("05 01 05 00 48") + Le32(Dir) + HexBytes("05 01 05 00 4C") + Le32(Level));
}

std::string WriteLevelRegFrame(std::uint32_t Level) {
    return Frame('M', HexBytes("05 01 05 00 4C") + Le32(Level));
}

// The frames of a stream other than the poll query.
std::vector<std::string> Commands(const std::string& Stream) {
    std::vector<std::string> Out;
    for (const std::string& F : CutFrames(Stream)) {
        if (F != KQueryFrame) {
            Out.push_back(F);
        }
    }
    return Out;
}

std::vector<std::string> HexList(const std::vector<std::string>& Frames) {
    std::vector<std::string> Out;
    for (const std::string& F : Frames) {
        Out.push_back(HexText(F));
    }
    return Out;
}

// A port on 127.0.0.1 that nobody listens on.
std::uint16_t ClosedPort() {
    int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    socklen_t Len = sizeof A;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
    ::close(Fd);
    return ntohs(A.sin_port);
}

class TFormFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TestApplication(); }

    void SetUp() override {
        Protocol = std::make_unique<TProtocolStartup>(
            std::vector<TRegisterDIDs>{RegisterRegAccessDIDs, RegisterADCStreamDIDs});
        Errors = std::make_unique<TErrorCapture>();
    }

    void TearDown() override {
        Form.reset();
        Errors.reset();
        Protocol.reset();
    }

    void MakeForm(std::uint16_t Port) {
        Form = std::make_unique<TMainForm>(Port);
        Form->show();
    }

    static bool Until(const std::function<bool()>& Cond, int Ms = 5000) {
        return Application().RunUntil(Cond, Ms);
    }

    void Click(QWidget* W) { QTest::mouseClick(W, Qt::LeftButton); }

    int TotalRedraws() const {
        int N = 0;
        for (int k = 0; k < 8; ++k) {
            N += Form->LevelRedraws(k);
        }
        return N;
    }

    std::array<int, 8> Redraws() const {
        std::array<int, 8> R{};
        for (int k = 0; k < 8; ++k) {
            R[static_cast<std::size_t>(k)] = Form->LevelRedraws(k);
        }
        return R;
    }

    std::size_t InStrSize() { return Form->InStrSize(); }

    QStringList LogLines() const { return Form->LogMemo->Lines(); }

    std::unique_ptr<TProtocolStartup> Protocol;
    std::unique_ptr<TErrorCapture> Errors;
    std::unique_ptr<TMainForm> Form;
};

using BitpanelWindowTest = TFormFixture;

class BitpanelPeerTest : public TFormFixture {
protected:
    void SetUp() override {
        TFormFixture::SetUp();
        Peer = std::make_unique<TScriptedPeer>();
        MakeForm(Peer->Port());
    }

    void TearDown() override {
        Form.reset();
        Peer.reset();
        TFormFixture::TearDown();
    }

    // Connects and waits for the connect's query; with bQuiet the poll timer is stopped before
    // its first tick, so that the peer then sees only what a test sends.
    void Connect(bool bQuiet = true) {
        const int Before = Peer->Connections();
        Click(Form->ConnectButton);
        ASSERT_TRUE(Form->ConnectButton->isHidden());
        if (bQuiet) {
            Form->PollTime->stop();
        }
        ASSERT_TRUE(Until([&] {
            const std::string Got = Peer->ReceivedOnConnection();
            return Peer->Connections() > Before && Got.size() >= KQueryFrame.size() &&
                   Got.compare(Got.size() - KQueryFrame.size(), KQueryFrame.size(), KQueryFrame) ==
                       0;
        }));
        if (bQuiet) {
            Peer->ClearReceived();
        }
    }

    // What the peer received before a query posted now: the send queue keeps its order, so once
    // that query has arrived, everything posted earlier has arrived too.
    std::string ReceivedBeforeFence() {
        const std::size_t Before = Peer->Received().size();
        Form->ReadPortRegs();
        EXPECT_TRUE(Until([&] {
            const std::string Got = Peer->Received();
            return Got.size() >= Before + KQueryFrame.size() &&
                   Got.compare(Got.size() - KQueryFrame.size(), KQueryFrame.size(), KQueryFrame) ==
                       0;
        }));
        const std::string Got = Peer->Received();
        return Got.substr(0, Got.size() - KQueryFrame.size());
    }

    // Sends bytes holding N frames and waits until the window has parsed them.
    void Deliver(const std::string& Bytes, std::uint64_t N = 1) {
        const std::uint64_t Want = Form->MessagesParsed() + N;
        ASSERT_TRUE(Peer->Send(Bytes));
        ASSERT_TRUE(Until([&] { return Form->MessagesParsed() >= Want; }));
    }

    void Reply(std::uint32_t Dir, std::uint32_t Level) {
        Deliver(PortReply(Dir, Level));
        ASSERT_EQ(Form->Levels(), Level);
    }

    std::unique_ptr<TScriptedPeer> Peer;
};

// ---------------------------------------------------------------------------------------------

TEST_F(BitpanelPeerTest, CommandFramesAreByteExact) {
    struct TCase {
        const char* Name;
        std::function<void(TMainForm&)> Act;
        const char* Hex;
    };
    const TCase Cases[] = {
        {"ReadPortRegs", [](TMainForm& F) { F.ReadPortRegs(); },
         "4D 0A 00 00 00 01 01 01 00 48 01 01 01 00 4C 0F"},
        {"WritePortRegs(FE, 1)", [](TMainForm& F) { F.WritePortRegs(0xFE, 0x00000001); },
         "4D 12 00 00 00 05 01 05 00 48 FE 00 00 00 05 01 05 00 4C 01 00 00 00 F8"},
        {"WriteLevelReg(1)", [](TMainForm& F) { F.WriteLevelReg(0x00000001); },
         "4D 09 00 00 00 05 01 05 00 4C 01 00 00 00 52"},
    };
    Connect();
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Peer->ClearReceived();
        C.Act(*Form);
        const std::string Want = HexBytes(C.Hex);
        ASSERT_TRUE(Until([&] { return Peer->Received().size() >= Want.size(); }));
        EXPECT_EQ(HexText(Peer->Received()), HexText(Want));
    }
}

TEST_F(BitpanelPeerTest, ConnectSendsQueryAndPollsEvery100ms) {
    Connect(/*bQuiet=*/false);
    EXPECT_TRUE(Form->PollTime->isActive());
    EXPECT_EQ(Form->PollTime->interval(), 100);
    EXPECT_FALSE(Form->HostEdit->isEnabled());
    EXPECT_FALSE(Form->DisconnectButton->isHidden());
    // A few polls arrive, each the same 16-byte query and nothing else.
    ASSERT_TRUE(Until([&] { return CutFrames(Peer->Received()).size() >= 4; }));
    for (const std::string& F : CutFrames(Peer->Received())) {
        EXPECT_EQ(HexText(F), HexText(KQueryFrame));
    }
    EXPECT_TRUE(LogLines().isEmpty());
}

TEST_F(BitpanelPeerTest, LevelRepliesRedrawAllFirstThenOnlyChangedBits) {
    Connect();
    // The held value equals the reply, yet the first reply after a connect draws all eight.
    ASSERT_EQ(Form->Levels(), 0u);
    ASSERT_TRUE(Peer->Send(PortReply(0xFF, 0x00)));
    ASSERT_TRUE(Until([&] { return TotalRedraws() == 8; }));
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(Form->LevelImage[static_cast<std::size_t>(k)]->pixmap().toImage(),
                  Form->LevelPicture(false).toImage());
        EXPECT_EQ(Form->LevelImage[static_cast<std::size_t>(k)]->accessibleDescription(), "low");
    }
    EXPECT_FALSE(Form->RefreshingLevels());

    // Same value again: nothing redrawn. Bit 2 only: only bit 2.
    Reply(0xFF, 0x00);
    EXPECT_EQ(TotalRedraws(), 8);
    Reply(0xFF, 0x04);
    std::array<int, 8> Want{1, 1, 2, 1, 1, 1, 1, 1};
    EXPECT_EQ(Redraws(), Want);
    EXPECT_EQ(Form->LevelImage[2]->pixmap().toImage(), Form->LevelPicture(true).toImage());
    EXPECT_EQ(Form->LevelImage[2]->accessibleDescription(), "high");

    // Bits above 7 change LevelBits but no picture.
    Reply(0xFF, 0x00010004);
    EXPECT_EQ(Redraws(), Want);

    // Reconnecting: the first reply draws all eight again, although nothing changed.
    Click(Form->DisconnectButton);
    Connect();
    Reply(0xFF, 0x00010004);
    Want = {2, 2, 3, 2, 2, 2, 2, 2};
    EXPECT_EQ(Redraws(), Want);
}

TEST_F(BitpanelPeerTest, PictureClickWritesToggledLevelAndNextReplyRedrawsAll) {
    Connect();
    Reply(0xFF, 0x12345601);
    ASSERT_EQ(TotalRedraws(), 8);

    // Bit 0 set: a click clears it; the bits above 7 go back as the device reported them.
    Click(Form->LevelImage[0]);
    ASSERT_TRUE(Until([&] { return Commands(Peer->Received()).size() == 1; }));
    EXPECT_EQ(HexList(Commands(Peer->Received())), HexList({WriteLevelRegFrame(0x12345600)}));
    EXPECT_EQ(Form->Levels(), 0x12345600u);
    EXPECT_TRUE(Form->RefreshingLevels());
    // The picture waits for the device.
    EXPECT_EQ(Form->LevelImage[0]->pixmap().toImage(), Form->LevelPicture(true).toImage());

    // The device kept the bit high (an input, say): the next reply redraws all eight and bit 0
    // shows what the device reports, not the local toggle.
    Reply(0xFF, 0x12345601);
    EXPECT_EQ(TotalRedraws(), 16);
    EXPECT_EQ(Form->LevelImage[0]->pixmap().toImage(), Form->LevelPicture(true).toImage());

    // From the keyboard: focus on the picture of bit 5 and press Space, then Enter.
    Peer->ClearReceived();
    QTest::keyClick(Form->LevelImage[5], Qt::Key_Space);
    QTest::keyClick(Form->LevelImage[5], Qt::Key_Return);
    ASSERT_TRUE(Until([&] { return Commands(Peer->Received()).size() == 2; }));
    EXPECT_EQ(HexList(Commands(Peer->Received())),
              HexList({WriteLevelRegFrame(0x12345621), WriteLevelRegFrame(0x12345601)}));
}

TEST_F(BitpanelPeerTest, OutButtonOfBit3WritesDirectionsAndLevel) {
    Connect();
    for (TOutButton* B : Form->OutButton) {
        ASSERT_FALSE(B->isChecked());
    }
    Click(Form->OutButton[3]);
    EXPECT_TRUE(Form->OutButton[3]->isChecked());
    EXPECT_TRUE(Form->RefreshingLevels());
    Click(Form->OutButton[3]);
    EXPECT_FALSE(Form->OutButton[3]->isChecked());
    ASSERT_TRUE(Until([&] { return Commands(Peer->Received()).size() == 2; }));
    EXPECT_EQ(HexList(Commands(Peer->Received())),
              HexList({WritePortRegsFrame(0xF7, 0x08), WritePortRegsFrame(0xFF, 0x08)}));
    EXPECT_EQ(Form->Levels(), 0x08u);
}

TEST_F(BitpanelPeerTest, DirectionReplySetsButtonsWithoutSending) {
    Connect();
    Reply(0xFFFFFF0F, 0x00);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(Form->OutButton[static_cast<std::size_t>(k)]->isChecked(), k >= 4) << "bit " << k;
    }
    // Back to all inputs.
    Reply(0xFF, 0x01);
    for (TOutButton* B : Form->OutButton) {
        EXPECT_FALSE(B->isChecked());
    }
    // Nothing went out and the click handler never ran.
    EXPECT_EQ(HexText(ReceivedBeforeFence()), "");
    EXPECT_EQ(Form->Levels(), 0x01u);
}

TEST_F(BitpanelPeerTest, OtherMidIsLoggedAndChangesNothing) {
    // The MID shows in the Western code page, as the register bench shows it.
    struct TCase {
        char MID;
        const char* Line;
    };
    const TCase Cases[] = {
        {'E', "Type E message item received."},
        {'\x80', "Type \u20AC message item received."},
        {'\x8A', "Type \u0160 message item received."},
        {'\xE9', "Type \u00E9 message item received."},
    };
    Connect();
    Reply(0xF0, 0x05);
    const auto Before = Redraws();
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Line);
        Form->LogMemo->Clear();
        // Such a message, even one holding level replies, is only logged.
        Deliver(Frame(C.MID, ReadReply32(0x4C, 0xAA) + ReadReply32(0x48, 0x00)));
        EXPECT_EQ(LogLines(), QStringList{QString::fromUtf8(C.Line)});
        EXPECT_EQ(Form->Levels(), 0x05u);
        EXPECT_EQ(Redraws(), Before);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(Form->OutButton[static_cast<std::size_t>(k)]->isChecked(), k < 4);
        }
    }
    EXPECT_TRUE(Errors->Texts().isEmpty());
}

// Assistive technology works the buttons and pictures through their accessible actions; each
// action is the click itself: the same handler, the same bytes, the same state afterwards.
TEST_F(BitpanelPeerTest, AccessibleActionsDoWhatAClickDoes) {
    struct TWay {
        const char* Name;
        std::function<void(QWidget*)> Act;
    };
    const TWay Ways[] = {
        {"mouse click", [this](QWidget* W) { Click(W); }},
        {"Press", [](QWidget* W) { ASSERT_TRUE(DoAccessibleAction(W, "Press")); }},
        {"Toggle", [](QWidget* W) { ASSERT_TRUE(DoAccessibleAction(W, "Toggle")); }},
    };
    Connect();
    TOutButton* Out3 = Form->OutButton[3];
    TLevelImage* Level0 = Form->LevelImage[0];
    for (const TWay& Way : Ways) {
        SCOPED_TRACE(Way.Name);
        // All inputs, all low.
        Reply(0xFF, 0x00);
        Peer->ClearReceived();
        Way.Act(Out3);
        EXPECT_TRUE(Out3->isChecked());
        EXPECT_TRUE(AccessibleFacts(Out3).bChecked);
        EXPECT_TRUE(Form->RefreshingLevels());
        Way.Act(Out3);
        EXPECT_FALSE(Out3->isChecked());
        EXPECT_FALSE(AccessibleFacts(Out3).bChecked);
        EXPECT_EQ(HexList(Commands(ReceivedBeforeFence())),
                  HexList({WritePortRegsFrame(0xF7, 0x08), WritePortRegsFrame(0xFF, 0x08)}));
        EXPECT_EQ(Form->Levels(), 0x08u);

        // Bit 0 high and bits above 7 set: the picture clears bit 0 and sets it again, and the
        // next reply redraws every picture.
        Reply(0xFF, 0x12345601);
        Peer->ClearReceived();
        Way.Act(Level0);
        EXPECT_EQ(Form->Levels(), 0x12345600u);
        EXPECT_TRUE(Form->RefreshingLevels());
        Way.Act(Level0);
        EXPECT_EQ(HexList(Commands(ReceivedBeforeFence())),
                  HexList({WriteLevelRegFrame(0x12345600), WriteLevelRegFrame(0x12345601)}));
        EXPECT_EQ(Form->Levels(), 0x12345601u);
        // The picture waits for the device, and says so.
        EXPECT_EQ(AccessibleFacts(Level0).Name, "Level 0");
        EXPECT_EQ(Level0->accessibleDescription(), "high");
    }
    EXPECT_TRUE(Errors->Texts().isEmpty());
}

TEST_F(BitpanelPeerTest, OtherItemsAndOffsetsArePassedOver) {
    Connect();
    // A write reply, a read reply of another offset, an 8-bit level reply and a raw item.
    const std::string Body = HexBytes("05 01 05 00 4C 77 00 00 00") + ReadReply32(0x10, 0x55) +
                             HexBytes("01 01 02 00 4C 03") + HexBytes("34 12 01 00 99");
    Deliver(Frame('R', Body));
    EXPECT_EQ(Form->Levels(), 0x03u);
    EXPECT_TRUE(LogLines().isEmpty());
    EXPECT_TRUE(Errors->Texts().isEmpty());
}

TEST_F(BitpanelPeerTest, FramesArriveSplitAndJoined) {
    Connect();
    // One reply in two blocks: nothing is handled until the second arrives, then once.
    const std::string R1 = PortReply(0xFF, 0x01);
    ASSERT_TRUE(Peer->Send(R1.substr(0, 7)));
    ASSERT_TRUE(Until([&] { return InStrSize() == 7; }));
    Deliver(R1.substr(7));
    EXPECT_EQ(Form->MessagesParsed(), 1u);
    EXPECT_TRUE(Errors->Texts().isEmpty());
    EXPECT_EQ(TotalRedraws(), 8);
    EXPECT_EQ(Form->Levels(), 0x01u);

    // Three replies in one block, and the same stream in chunks of 1, 3 and 5 bytes: each
    // reply is handled once (bit 1 on, bit 1 off, bit 2 on: three redraws of two pictures).
    for (std::size_t Chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
        SCOPED_TRACE(Chunk);
        const auto Before = Redraws();
        const std::uint64_t Parsed = Form->MessagesParsed();
        const std::string Stream =
            PortReply(0xFF, 0x03) + PortReply(0xFF, 0x01) + PortReply(0xFF, 0x05);
        if (Chunk == 0) {
            ASSERT_TRUE(Peer->Send(Stream));
        } else {
            for (std::size_t At = 0; At < Stream.size(); At += Chunk) {
                ASSERT_TRUE(Peer->Send(Stream.substr(At, Chunk)));
            }
        }
        ASSERT_TRUE(Until([&] { return Form->MessagesParsed() == Parsed + 3; }));
        EXPECT_EQ(InStrSize(), 0u);
        EXPECT_EQ(Form->Levels(), 0x05u);
        auto Want = Before;
        Want[1] += 2;
        Want[2] += 1;
        EXPECT_EQ(Redraws(), Want);
        Reply(0xFF, 0x01);
    }
}

TEST_F(BitpanelPeerTest, UndecodableFrameShowsErrorAndStopsDecodingUntilReconnect) {
    struct TCase {
        const char* Name;
        std::string Frame;
        QString Error;
    };
    std::string BadSum = PortReply(0xFF, 0x01);
    BadSum.back() = static_cast<char>(BadSum.back() ^ 0x01);
    const TCase Cases[] = {
        {"bad checksum", BadSum, "Bad checksum."},
        {"1-byte read reply payload", Frame('R', HexBytes("01 01 01 00 4C")),
         "Attempted to set TReadRegReplyDataItem payload with too-small string."},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Errors->Clear();
        Connect();
        Reply(0xFF, 0x00);
        ASSERT_TRUE(Peer->Send(C.Frame + PortReply(0xFF, 0x02)));
        ASSERT_TRUE(Until([&] { return !Errors->Texts().isEmpty(); }));
        EXPECT_EQ(Errors->Texts(), QStringList{C.Error});
        EXPECT_FALSE(Application().HasOnIdle());
        // Only decoding stops: the device is read on, up to the input's bound, and the good
        // frame behind the bad one waits, undecoded.
        EXPECT_FALSE(Form->ReadingHeld());
        ASSERT_TRUE(Until([&] { return InStrSize() == PortReply(0xFF, 0x02).size(); }));
        EXPECT_EQ(Form->Levels(), 0u);

        // "Disconnect" then "Connect": decoding resumes with the bytes left over.
        Click(Form->DisconnectButton);
        Connect();
        ASSERT_TRUE(Until([&] { return Form->Levels() == 0x02u; }));
        EXPECT_EQ(Errors->Texts().size(), 1);
        EXPECT_FALSE(Form->ReadingHeld());
        Click(Form->DisconnectButton);
    }
}

TEST_F(BitpanelPeerTest, DisconnectClearsPicturesAndStopsPolling) {
    Connect(/*bQuiet=*/false);
    Reply(0xF0, 0x0F);
    ASSERT_FALSE(Form->LevelImage[0]->pixmap().isNull());
    Click(Form->DisconnectButton);
    EXPECT_FALSE(Form->PollTime->isActive());
    EXPECT_TRUE(Form->HostEdit->isEnabled());
    EXPECT_FALSE(Form->ConnectButton->isHidden());
    EXPECT_TRUE(Form->DisconnectButton->isHidden());
    for (TLevelImage* I : Form->LevelImage) {
        EXPECT_TRUE(I->pixmap().isNull());
        EXPECT_EQ(I->accessibleDescription(), "unknown");
    }
    // Buttons and LevelBits stay.
    EXPECT_TRUE(Form->OutButton[0]->isChecked());
    EXPECT_FALSE(Form->OutButton[4]->isChecked());
    EXPECT_EQ(Form->Levels(), 0x0Fu);
    ASSERT_TRUE(Until([&] { return LogLines().contains("Connection reset."); }));
    EXPECT_EQ(LogLines(), QStringList{"Connection reset."});

    EXPECT_FALSE(Form->Connected());

    // No poll is queued meanwhile: after three periods the next connection starts with its
    // own query alone.
    int Ticks = 0;
    QTimer Watch;
    QObject::connect(&Watch, &QTimer::timeout, [&] { ++Ticks; });
    Watch.start(Form->PollTime->interval());
    ASSERT_TRUE(Until([&] { return Ticks >= 3; }));
    Connect();
    EXPECT_EQ(HexText(Peer->ReceivedOnConnection()), HexText(KQueryFrame));
}

TEST_F(BitpanelPeerTest, PeerCloseLogsAndKeepsConnectedStateAndQueuedPolls) {
    Connect(/*bQuiet=*/false);
    Peer->DropConnection();
    ASSERT_TRUE(Until([&] { return LogLines().contains("Connection reset."); }));
    EXPECT_TRUE(Form->ConnectButton->isHidden());
    EXPECT_TRUE(Form->PollTime->isActive());
    // The timer goes on queueing queries; they go out when the next connection starts.
    int Ticks = 0;
    QObject Counter; // ends the connection with this scope
    QObject::connect(Form->PollTime, &QTimer::timeout, &Counter, [&] { ++Ticks; });
    ASSERT_TRUE(Until([&] { return Ticks >= 3; }));
    Peer->ClearReceived();
    Click(Form->DisconnectButton);
    Click(Form->ConnectButton);
    ASSERT_TRUE(Until([&] { return CutFrames(Peer->ReceivedOnConnection()).size() >= 4; }));
    for (const std::string& F : CutFrames(Peer->ReceivedOnConnection())) {
        EXPECT_EQ(HexText(F), HexText(KQueryFrame));
    }
}

TEST_F(BitpanelPeerTest, CommandsClickedWhileDisconnectedGoOutFirstOnReconnect) {
    Connect();
    Click(Form->DisconnectButton);
    // "Connection reset." comes once the connection has fully ended, its send thread included.
    ASSERT_TRUE(Until([&] { return LogLines().contains("Connection reset."); }));
    Peer->ClearReceived();

    Click(Form->LevelImage[1]); // levels 0x02
    Click(Form->OutButton[2]);  // directions 0xFB, levels 0x06
    EXPECT_EQ(Form->Levels(), 0x06u);
    Click(Form->ConnectButton);
    ASSERT_TRUE(Until([&] { return CutFrames(Peer->ReceivedOnConnection()).size() >= 3; }));
    const auto Frames = CutFrames(Peer->ReceivedOnConnection());
    EXPECT_EQ(HexList({Frames[0], Frames[1], Frames[2]}),
              HexList({WriteLevelRegFrame(0x02), WritePortRegsFrame(0xFB, 0x06), KQueryFrame}));
}

TEST_F(BitpanelPeerTest, ConnectWhileHiddenDoesNothing) {
    Connect();
    const int Connections = Peer->Connections();
    Form->ConnectButtonClick(); // a stray call while connected
    Form->DisconnectButtonClick();
    Form->DisconnectButtonClick(); // a stray call while not connected
    EXPECT_EQ(Peer->Connections(), Connections);
    EXPECT_FALSE(Form->ConnectButton->isHidden());
}

TEST_F(BitpanelWindowTest, FailedConnectLogsTheCode) {
    MakeForm(ClosedPort());
    Click(Form->ConnectButton);
    EXPECT_EQ(LogLines(), QStringList{"Error 1203 from TClientSock.ConnectTo."});
    EXPECT_FALSE(Form->ConnectButton->isHidden());
    EXPECT_TRUE(Form->DisconnectButton->isHidden());
    EXPECT_TRUE(Form->HostEdit->isEnabled());
    EXPECT_FALSE(Form->PollTime->isActive());
}

TEST_F(BitpanelWindowTest, WindowLayoutAndNames) {
    MakeForm(ClosedPort());
    EXPECT_EQ(Form->windowTitle(), "Kolm Register Vettor");
    EXPECT_EQ(Form->HostEdit->text(), "127.0.0.1");
    EXPECT_EQ(Form->GroupBox1->title(), "Device Host/IP");
    EXPECT_EQ(Form->GroupBox2->title(), "Port A");
    struct TPlace {
        const char* Name;
        QRect Rect;
    };
    const int W = Form->width();
    const TPlace Places[] = {
        {"GroupBox1", {0, 0, W, 56}},         {"HostEdit", {10, 25, 102, 23}},
        {"ConnectButton", {120, 23, 75, 25}}, {"DisconnectButton", {203, 23, 75, 25}},
        {"GroupBox2", {0, 56, W, 96}},        {"LogMemo", {0, 152, W, Form->height() - 152}},
        {"LevelImage1", {176, 32, 24, 24}},   {"LevelImage8", {8, 32, 24, 24}},
        {"OutButton0", {176, 64, 24, 24}},    {"OutButton7", {8, 64, 24, 24}},
        {"BitLabelA0", {176, 16, 24, 13}},    {"BitLabelA7", {8, 16, 24, 13}},
    };
    for (const TPlace& P : Places) {
        auto* Wd = Form->findChild<QWidget*>(P.Name);
        ASSERT_NE(Wd, nullptr) << P.Name;
        EXPECT_EQ(Wd->geometry(), P.Rect) << P.Name;
    }
    for (int k = 0; k < 8; ++k) {
        const auto K = static_cast<std::size_t>(k);
        EXPECT_EQ(Form->BitLabelA[K]->text(), QString::number(k));
        EXPECT_EQ(Form->LevelImage[K]->accessibleName(), QString("Level %1").arg(k));
        EXPECT_EQ(Form->LevelImage[K]->accessibleDescription(), "unknown");
        EXPECT_TRUE(Form->LevelImage[K]->pixmap().isNull());
        EXPECT_EQ(Form->OutButton[K]->accessibleName(), QString("Out %1").arg(k));
        EXPECT_EQ(Form->OutButton[K]->text(), "Out");
        EXPECT_TRUE(Form->OutButton[K]->isCheckable());
        EXPECT_EQ(Form->LevelImage[K]->Tag, k);
        EXPECT_EQ(Form->OutButton[K]->Tag, k);
    }
    EXPECT_EQ(Form->HostEdit->accessibleName(), "Device Host/IP");
    EXPECT_EQ(Form->LogMemo->accessibleName(), "Log");
    EXPECT_TRUE(Form->LogMemo->isReadOnly());
    EXPECT_FALSE(Form->PollTime->isActive());
    EXPECT_TRUE(Form->RefreshingLevels());
    EXPECT_TRUE(Application().HasOnIdle());
}

// Every control as assistive technology sees it: name, role, actions, and the keyboard reaches
// each one that can be worked, in declaration order.
TEST_F(BitpanelWindowTest, EveryControlHasANameARoleAndItsPlace) {
    MakeForm(ClosedPort());
    const QStringList Focus{"SetFocus"};
    const QStringList Click{"Press", "SetFocus"};
    const QStringList Latch{"Press", "Toggle", "SetFocus"};
    std::vector<TAccessibleControl> Controls = {
        {"GroupBox1", "Device Host/IP", QAccessible::Grouping, {}},
        {"HostEdit", "Device Host/IP", QAccessible::EditableText, Focus},
        {"ConnectButton", "Connect", QAccessible::Button, Click},
        {"DisconnectButton", "Disconnect", QAccessible::Button, Click},
        {"LogMemo", "Log", QAccessible::EditableText, Focus},
        {"GroupBox2", "Port A", QAccessible::Grouping, {}},
    };
    QStringList WantTabOrder{"HostEdit", "ConnectButton", "DisconnectButton", "LogMemo"};
    for (int k = 0; k < 8; ++k) {
        Controls.push_back({QString("LevelImage%1").arg(k + 1), QString("Level %1").arg(k),
                            QAccessible::Button, Latch});
        WantTabOrder << QString("LevelImage%1").arg(k + 1);
    }
    for (int k = 0; k < 8; ++k) {
        Controls.push_back({QString("OutButton%1").arg(k), QString("Out %1").arg(k),
                            QAccessible::Button, Latch, /*bCheckable=*/true});
        Controls.push_back(
            {QString("BitLabelA%1").arg(k), QString::number(k), QAccessible::StaticText, {}});
        WantTabOrder << QString("OutButton%1").arg(k);
    }
    EXPECT_EQ(AccessibleDifferences(Form.get(), Controls), QStringList());
    EXPECT_EQ(TabOrder(Form.get()), WantTabOrder);

    // A latched button reports it.
    Form->OutButton[6]->setChecked(true);
    EXPECT_TRUE(AccessibleFacts(Form->OutButton[6]).bChecked);
    EXPECT_FALSE(AccessibleFacts(Form->OutButton[5]).bChecked);
}

TEST_F(BitpanelWindowTest, LevelPicturesFollowTheirDescription) {
    MakeForm(ClosedPort());
    const QImage Low = Form->LevelPicture(false).toImage(),
                 High = Form->LevelPicture(true).toImage();
    ASSERT_EQ(Low.size(), QSize(24, 24));
    ASSERT_EQ(High.size(), QSize(24, 24));
    EXPECT_FALSE(Form->LevelPicture(false).hasAlphaChannel());
    for (const QImage* I : {&Low, &High}) {
        // Raised tile: light top-left edge, dark bottom-right edge, grey face.
        EXPECT_GT(qGray(I->pixel(0, 5)), 200);
        EXPECT_GT(qGray(I->pixel(5, 0)), 200);
        EXPECT_LT(qGray(I->pixel(23, 5)), 100);
        EXPECT_LT(qGray(I->pixel(5, 23)), 100);
        EXPECT_EQ(qRed(I->pixel(4, 4)), qBlue(I->pixel(4, 4)));
    }
    // Ring: black on the circle, face colour in the middle. Plus: red in the middle and on the
    // arms, face colour in the corners of the cross.
    EXPECT_LT(qGray(Low.pixel(12, 6)), 60);
    EXPECT_LT(qGray(Low.pixel(6, 12)), 60);
    EXPECT_EQ(Low.pixel(12, 12), Low.pixel(4, 4));
    for (QPoint P : {QPoint(12, 12), QPoint(12, 6), QPoint(6, 12), QPoint(18, 12)}) {
        EXPECT_GT(qRed(High.pixel(P)), 180);
        EXPECT_LT(qGreen(High.pixel(P)), 40);
    }
    EXPECT_EQ(High.pixel(7, 7), High.pixel(4, 4));
}

// ---------------------------------------------------------------------------------------------
// Against the device emulator.

class BitpanelSimTest : public TFormFixture {
protected:
    void SetUp() override {
        TFormFixture::SetUp();
        TKolmSimOptions Options;
        Options.Port = 0;
        Sim = std::make_unique<TKolmSim>(Options);
        Sim->SetInputPattern(0xA5);
        Sim->Start();
        MakeForm(Sim->Port());
    }

    void TearDown() override {
        Form.reset();
        Sim.reset();
        TFormFixture::TearDown();
    }

    bool Shows(int Bit, bool bHigh) const {
        const QPixmap& Want = Form->LevelPicture(bHigh);
        return Form->LevelImage[static_cast<std::size_t>(Bit)]->pixmap().cacheKey() ==
               Want.cacheKey();
    }

    bool ShowsDevice() {
        const std::uint32_t Level = Sim->RegValue(0x4C);
        for (int k = 0; k < 8; ++k) {
            if (!Shows(k, (Level >> k) & 1)) {
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<TKolmSim> Sim;
};

TEST_F(BitpanelSimTest, FollowsTheDeviceAndDrivesIt) {
    Click(Form->ConnectButton);
    ASSERT_TRUE(Form->ConnectButton->isHidden());
    ASSERT_TRUE(Until([&] { return TotalRedraws() >= 8 && ShowsDevice(); }));
    for (TOutButton* B : Form->OutButton) {
        EXPECT_FALSE(B->isChecked());
    }

    // Bit 3 becomes an output at level 1.
    Click(Form->OutButton[3]);
    ASSERT_TRUE(Until([&] { return (Sim->RegValue(0x48) & 0xFF) == 0xF7; }));
    ASSERT_TRUE(Until([&] { return Shows(3, true) && Form->OutButton[3]->isChecked(); }));
    // Clicking its picture drives it low; the device reports it back.
    Click(Form->LevelImage[3]);
    ASSERT_TRUE(Until([&] { return (Sim->RegValue(0x4C) & 0x08) == 0 && Shows(3, false); }));
    ASSERT_TRUE(Until([&] { return ShowsDevice(); }));
    EXPECT_TRUE(Errors->Texts().isEmpty());
    EXPECT_TRUE(LogLines().isEmpty());
}

TEST_F(BitpanelSimTest, OtherMidFromDeviceIsLogged) {
    Sim->SetFault("othermid=3");
    Sim->SetFault("split");
    Click(Form->ConnectButton);
    ASSERT_TRUE(Until([&] { return LogLines().size() >= 2; }));
    for (const QString& L : LogLines()) {
        EXPECT_EQ(L, "Type E message item received.");
    }
    EXPECT_TRUE(Until([&] { return ShowsDevice(); }));
}

TEST_F(BitpanelSimTest, RenderedWindowLooksAsDescribed) {
    Sim->SetInputPattern(0x5A);
    Click(Form->ConnectButton);
    ASSERT_TRUE(Until([&] { return TotalRedraws() >= 8; }));
    Click(Form->OutButton[0]);
    Click(Form->OutButton[1]);
    ASSERT_TRUE(Until([&] {
        return (Sim->RegValue(0x48) & 0xFF) == 0xFC && ShowsDevice() &&
               Form->OutButton[1]->isChecked();
    }));
    Click(Form->DisconnectButton);
    Click(Form->ConnectButton);
    ASSERT_TRUE(Until([&] { return LogLines().contains("Connection reset.") && ShowsDevice(); }));
    const QString Path = QString(BITPANEL_PNG_DIR) + "/bitpanel-window.png";
    ASSERT_TRUE(SaveWidgetPng(Form.get(), Path));
    ASSERT_TRUE(SaveWidgetPng(Form->GroupBox2, QString(BITPANEL_PNG_DIR) + "/bitpanel-port.png"));
    std::printf("window rendered to %s\n", qPrintable(Path));
}

} // namespace
