// The port panel's window, in-process on the offscreen platform, polling the emulator for a
// long run with every answer written a byte at a time, and connecting and disconnecting while
// its polls are in flight.
#include <gtest/gtest.h>
#include <protocol/KolmDataItems.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>

#include "SoakSupport.h"
#include <bitpanel/MainUnit.h>
#include <kolmsim/KolmSim.h>
#include <toolkit/KolmToolkit.h>

using namespace bitpanel;

namespace {

using namespace soak;

// The answer to a poll: two 32-bit read replies.
constexpr std::uint64_t KPollAnswerSize = 6 + 2 * (4 + 5);

class BitpanelWindowSoak : public ::testing::Test {
protected:
    void SetUp() override {
        TKolmSimOptions O;
        O.Port = 0;
        // The inputs move quickly, so the pictures keep changing.
        O.InputPeriod = std::chrono::milliseconds(20);
        Sim = std::make_unique<TKolmSim>(O);
        Sim->SetOnFrame([this](const std::string&) { ++fFramesReceived; });
        Sim->Start();
        Form = std::make_unique<TMainForm>(Sim->Port());
        Form->HostEdit->setText("127.0.0.1");
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }

    bool Until(const std::function<bool()>& Cond, int Ms = 20000) { return App.RunUntil(Cond, Ms); }
    void Connect() {
        Form->ConnectButtonClick();
        ASSERT_TRUE(Form->DisconnectButton->isVisible());
    }
    std::size_t InStrSize() { return Form->InStrSize(); }
    int TotalRedraws() const {
        int N = 0;
        for (int k = 0; k < 8; ++k) {
            N += Form->LevelRedraws(k);
        }
        return N;
    }
    // Every connection ended, nothing left over, no error box.
    void ExpectNothingLeft(const TResources& Base, const TPeaks& Peaks) {
        EXPECT_TRUE(Until([&] { return Sim->ClientCount() == 0; }));
        ExpectBackToBase(Base, Peaks);
        EXPECT_TRUE(Errors.Texts().isEmpty()) << Errors.Texts().join('\n').toStdString();
    }

    TApplication& App = TestApplication();
    TProtocolStartup Startup{{RegisterRegAccessDIDs, RegisterADCStreamDIDs}};
    TErrorCapture Errors;
    std::atomic<std::uint64_t> fFramesReceived{0};
    std::unique_ptr<TKolmSim> Sim;
    std::unique_ptr<TMainForm> Form;
};

TEST_F(BitpanelWindowSoak, LongPollWithByteWiseAnswersLosesNothing) {
    const auto Duration = std::chrono::seconds(20) * Scale();
    Sim->SetFault("split");
    Connect();
    // The first seconds set up what the platform keeps; growth is counted from then on.
    ASSERT_TRUE(Until([&] { return Form->MessagesParsed() >= 10; }));
    const TResources Base = TResources::Now();
    const std::uint64_t CallsBefore = Sim->SendCalls();
    const std::uint64_t ParsedBefore = Form->MessagesParsed();
    TPeaks Peaks;
    TResources Last = Base;
    const auto End = TClock::now() + Duration;
    while (TClock::now() < End) {
        const std::uint64_t Parsed = Form->MessagesParsed();
        // Polls keep being answered and decoded: at least one each second.
        ASSERT_TRUE(Until([&] { return Form->MessagesParsed() > Parsed; }, 5000));
        App.RunUntil([] { return false; }, 1000);
        Peaks.Sample();
        Last = TResources::Now();
    }
    // Polls stop; every answer the device wrote is decoded and nothing is left half-cut.
    Form->PollTime->stop();
    ASSERT_TRUE(Until([&] { return Form->MessagesParsed() == fFramesReceived.load(); }));
    EXPECT_EQ(InStrSize(), 0u);
    const std::uint64_t Answers = Form->MessagesParsed() - ParsedBefore;
    EXPECT_EQ(Sim->SendCalls() - CallsBefore, Answers * KPollAnswerSize);
    EXPECT_GT(TotalRedraws(), 8);
    if (KMemoryMeaningful) {
        EXPECT_LE(Last.RssKiB - Base.RssKiB, 16 * 1024);
    }
    std::printf(
        "[soak] Bitpanel poll for %lld s: %llu answers decoded, %llu bytes one write each\n",
        static_cast<long long>(Duration.count()), static_cast<unsigned long long>(Answers),
        static_cast<unsigned long long>(Answers * KPollAnswerSize));
    Form->DisconnectButtonClick();
    ExpectNothingLeft(Base, Peaks);
}

TEST_F(BitpanelWindowSoak, ConnectionsComeAndGoWhilePolling) {
    const unsigned Cycles = 200 * Scale();
    Connect();
    ASSERT_TRUE(Until([&] { return Form->MessagesParsed() >= 1; }));
    Form->DisconnectButtonClick();
    ASSERT_TRUE(Until([&] { return Sim->ClientCount() == 0; }));
    const TResources Base = TResources::Now();
    TPeaks Peaks;
    for (unsigned i = 0; i < Cycles; ++i) {
        Connect();
        // Every other cycle hangs up before the first answer could be decoded.
        if (i % 2 == 0) {
            const std::uint64_t Parsed = Form->MessagesParsed();
            ASSERT_TRUE(Until([&] { return Form->MessagesParsed() > Parsed; })) << "cycle " << i;
        }
        Form->DisconnectButtonClick();
        if (i % 20 == 0) {
            Peaks.Sample();
        }
    }
    std::printf("[soak] Bitpanel: %u connect/disconnect cycles, %llu answers decoded\n", Cycles,
                static_cast<unsigned long long>(Form->MessagesParsed()));
    ExpectNothingLeft(Base, Peaks);
}

} // namespace
