// Captures from the emulated device through the real device library: the file must hold exactly
// the sample bytes the device streamed, from the first scan on, in order.
#include <kolmsim/KolmSim.h>
#include <streamgrab/DUtils.h>
#include <streamgrab/MainUnit.h>
#include <streamgrab/testing/Fakes.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QTest>
#include <QTimer>

#include <cstdlib>

namespace streamgrab::test {
namespace {

class EndToEndTest : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        fSim.Start();
        // Set before any of the library's threads exist.
        ::setenv("VARNKOLM_PORT", std::to_string(fSim.Port()).c_str(), 1);
    }
    void TearDown() override {
        fSim.Stop();
        ::unsetenv("VARNKOLM_PORT");
        TTempDirTest::TearDown();
    }
    // The data bytes of the device's first Size / ScanBytes scans.
    static std::string DeviceBytes(size_t Size, unsigned LastChannel) {
        const size_t scanBytes = 2 * (LastChannel + 1);
        EXPECT_EQ(Size % scanBytes, 0u);
        std::string bytes;
        KolmSimAppendSamples(bytes, 0, Size / scanBytes, 0, LastChannel);
        return bytes;
    }

    static TKolmSimOptions AnyPort() {
        TKolmSimOptions options;
        options.Port = 0;
        return options;
    }

    TKolmSim fSim{AnyPort()};
    TPosixOsApi fOs;
    TRecordingView fView;
    TCaptureRun fRun{LinkedVarnKolmApi(), fOs, fView};
};

TEST_F(EndToEndTest, FileHoldsExactlyTheStreamedBytes) {
    const struct {
        bool bScan;
        unsigned LastChannel;
    } cases[] = {{true, 15}, {false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bScan);
        TRunInput input;
        input.bScan = c.bScan;
        input.TimeText = "0.3";
        fRun.Execute(input);
        ASSERT_EQ(fView.Log.size(), 3u) << ::testing::PrintToString(fView.Log);
        EXPECT_EQ(fView.Log[0], "Rate: 10000 Hz");
        EXPECT_EQ(fView.Log[1], "File: " + fRun.FileName());
        const std::string file = ReadFile(fRun.FileName());
        EXPECT_GT(file.size(), 0u);
        EXPECT_EQ(fView.Log[2], "Wrote " + Int64AsHex(static_cast<int64_t>(file.size())) + " B");
        EXPECT_TRUE(file == DeviceBytes(file.size(), c.LastChannel));
    }
    // Two runs within a second: the second did not replace the first.
    EXPECT_EQ(Files().size(), 2u);
}

TEST_F(EndToEndTest, RefusedConnectionsAndArguments) {
    TRunInput input;
    input.HostText.clear();
    fRun.Execute(input);
    EXPECT_EQ(fView.Log,
              (std::vector<std::string>{"Error " + std::to_string(EINVAL) + " from ConnectA."}));

    input.HostText = "127.0.0.1";
    input.RateText = "300000"; // beyond the device
    fRun.Execute(input);
    EXPECT_EQ(fView.Log,
              (std::vector<std::string>{"Error " + std::to_string(EINVAL) + " from ADC_SetRate."}));

    fSim.Stop();
    input.RateText = "10000";
    fRun.Execute(input);
    EXPECT_EQ(fView.Log, (std::vector<std::string>{"Error " + std::to_string(ECONNREFUSED) +
                                                   " from ConnectA."}));
    EXPECT_TRUE(Files().empty());
}

// Paint events of a widget that arrive while its text shows the running count.
class TCountPaints : public QObject {
public:
    explicit TCountPaints(QLabel* Label) : fLabel(Label) { Label->installEventFilter(this); }
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Watched == fLabel && Event->type() == QEvent::Paint &&
            fLabel->text().startsWith("Wrote ")) {
            ++Count;
        }
        return false;
    }
    int Count = 0;

private:
    QLabel* fLabel;
};

TEST_F(EndToEndTest, WindowCaptureStaysResponsiveAndWritesTheStream) {
    TestApplication();
    TForm1 form(LinkedVarnKolmApi());
    form.show();
    form.TimeEdit->setText("0.5");
    TCountPaints paints(form.ResultLabel);
    int ticks = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(20);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    probe.stop();
    EXPECT_GT(ticks, 0); // the window handled its messages during the run

    const QStringList lines = form.ResultMemo->Lines();
    ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    const std::string file = ReadFile(form.CaptureFile());
    EXPECT_EQ(lines[2].toStdString(),
              "Wrote " + Int64AsHex(static_cast<int64_t>(file.size())) + " B");
    EXPECT_TRUE(file == DeviceBytes(file.size(), 15));
    // Repainted with the count after every block, and a block holds at most KADCMaxBlockBytes.
    EXPECT_GE(paints.Count, static_cast<int>(file.size() / KADCMaxBlockBytes));
    EXPECT_GT(paints.Count, 0);
    EXPECT_EQ(form.ResultLabel->text(), "");
}

} // namespace
} // namespace streamgrab::test
