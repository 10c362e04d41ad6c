// The test bench's window, in-process on the offscreen platform, connecting to the emulator and
// disconnecting again a thousand times with commands in flight.
#include <gtest/gtest.h>
#include <protocol/KolmDataItems.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "SoakSupport.h"
#include <kolmsim/KolmSim.h>
#include <pokebench/MainUnit.h>
#include <toolkit/KolmToolkit.h>

namespace {

using namespace soak;

// The answer to one message reading 0x17 (8-bit) and 0x48 (32-bit).
constexpr std::int64_t KAnswerSize = 6 + (4 + 2) + (4 + 5);

class PokebenchWindowSoak : public ::testing::Test {
protected:
    void SetUp() override {
        TKolmSimOptions O;
        O.Port = 0;
        Sim = std::make_unique<TKolmSim>(O);
        Sim->Start();
        Form = std::make_unique<pokebench::TMainForm>(Sim->Port());
        Form->HostEdit->setText("127.0.0.1");
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }

    bool Until(const std::function<bool()>& Cond) { return App.RunUntil(Cond, 20000); }

    void Connect() {
        Form->ConnectButtonClick();
        ASSERT_TRUE(Form->DisconnectButton->isVisible());
    }
    void Execute(const char* Queue) {
        Form->QueueMemo->setPlainText(Queue);
        Form->ExecuteButtonClick();
    }
    bool ResetLogged() {
        return Until([&] { return Form->LogMemo->Lines().contains("Connection reset."); });
    }

    TApplication& App = TestApplication();
    TProtocolStartup Startup{{RegisterRegAccessDIDs}};
    TErrorCapture Errors;
    std::unique_ptr<TKolmSim> Sim;
    std::unique_ptr<pokebench::TMainForm> Form;
};

TEST_F(PokebenchWindowSoak, ConnectionsComeAndGoWithCommandsInFlight) {
    const unsigned Cycles = 500 * Scale();
    // A first connection: what the toolkit and the platform set up once is not counted.
    Sim->SetFault("close=1");
    Connect();
    Execute("17>\n48>");
    ASSERT_TRUE(ResetLogged());
    Form->DisconnectButtonClick();
    ASSERT_TRUE(SoakWaitUntil([&] { return Sim->ClientCount() == 0; }));
    const TResources Base = TResources::Now();
    TPeaks Peaks;

    // The device answers one message, then hangs up: every answer arrives whole.
    std::int64_t Expected = Form->BytesGot();
    for (unsigned i = 0; i < Cycles; ++i) {
        Connect();
        Execute("17>\n48>");
        Expected += KAnswerSize;
        ASSERT_TRUE(Until([&] { return Form->BytesGot() == Expected; })) << "cycle " << i;
        ASSERT_TRUE(ResetLogged()) << "cycle " << i;
        Form->DisconnectButtonClick();
        if (i % 50 == 0) {
            Peaks.Sample();
        }
    }
    EXPECT_EQ(Form->BytesGot(), Expected);

    // The user hangs up while commands are still on their way and answers come late.
    Sim->ClearFaults();
    Sim->SetFault("delay=1");
    for (unsigned i = 0; i < Cycles; ++i) {
        Connect();
        for (unsigned k = 0; k <= i % 4; ++k) {
            Execute("17>\n48>");
        }
        const std::int64_t Before = Form->BytesGot();
        if (i % 2 == 0) {
            ASSERT_TRUE(Until([&] { return Form->BytesGot() > Before; })) << "cycle " << i;
        }
        Form->DisconnectButtonClick();
        // Every answer that arrived is a whole one.
        ASSERT_TRUE(ResetLogged()) << "cycle " << i;
        ASSERT_EQ(Form->BytesGot() % KAnswerSize, 0) << "cycle " << i;
        if (i % 50 == 0) {
            Peaks.Sample();
        }
    }
    ASSERT_TRUE(Until([&] { return Sim->ClientCount() == 0; }));
    EXPECT_TRUE(Errors.Texts().isEmpty()) << Errors.Texts().join('\n').toStdString();
    ExpectBackToBase(Base, Peaks);
    std::printf("[soak] Pokebench window: %u connect/disconnect cycles, %lld bytes\n", 2 * Cycles,
                static_cast<long long>(Form->BytesGot()));
}

} // namespace
