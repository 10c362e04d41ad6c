// Captures from the emulated device through the real device library: the file must hold exactly
// the sample bytes the device streamed, from the first scan on, in order.
#include <capture/CaptureDescription.h>
#include <capture/DUtils.h>
#include <capture/testing/Fakes.h>
#include <kolmsim/KolmSim.h>
#include <streamgrab/MainUnit.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdlib>

namespace streamgrab::test {
namespace {

using namespace capture::test;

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
    static std::string DeviceBytes(std::size_t Size, unsigned LastChannel) {
        const std::size_t ScanBytes = 2 * (LastChannel + 1);
        EXPECT_EQ(Size % ScanBytes, 0u);
        std::string Samples;
        KolmSimAppendSamples(Samples, 0, Size / ScanBytes, 0, LastChannel);
        return Samples;
    }

    static TKolmSimOptions AnyPort() {
        TKolmSimOptions Options;
        Options.Port = 0;
        return Options;
    }

    TKolmSim fSim{AnyPort()};
    TPosixOsApi fOs;
    TRecordingView fView;
    TCaptureRun fRun{LinkedVarnKolmApi(), fOs, fView};
};

// The volts of a sample as the device library documents its coding, written out apart from the
// range table: bipolar ranges count from -FullScale, unipolar ones from 0 V, in 65,536 steps.
double DocumentedVolts(std::int16_t Raw, double FullScale, bool bUnipolar) {
    return bUnipolar ? (Raw + 32768.0) * FullScale / 65536.0 : Raw * FullScale / 32768.0;
}

// The description alone must let a reader turn the file back into the device's samples in volts.
TEST_F(EndToEndTest, FileHoldsExactlyTheStreamedBytesAndItsDescriptionDecodesThem) {
    const struct {
        bool bScan;
        unsigned LastChannel;
        int RangeIndex;
        double FullScale;
        bool bUnipolar;
    } Cases[] = {{true, 15, 0, 10, false}, {false, 0, 5, 5, true}, {true, 15, 7, 1, true}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.RangeIndex);
        TCaptureRequest Input;
        Input.bScan = Case.bScan;
        Input.RangeIndex = Case.RangeIndex;
        Input.Seconds = 0.3;
        fRun.Execute(Input);
        ASSERT_EQ(fView.Log.size(), 3u) << ::testing::PrintToString(fView.Log);
        EXPECT_EQ(fView.Log[0], "Rate: 10000 Hz");
        EXPECT_EQ(fView.Log[1], "File: " + fRun.FileName());
        const std::string File = ReadFile(fRun.FileName());
        EXPECT_GT(File.size(), 0u);
        EXPECT_EQ(fView.Log[2],
                  "Wrote " + Int64AsHex(static_cast<std::int64_t>(File.size())) + " B");
        EXPECT_TRUE(File == DeviceBytes(File.size(), Case.LastChannel));

        const TCaptureDescription D =
            DescriptionFromJson(ReadFile(DescriptionPathFor(fRun.FileName())));
        EXPECT_EQ(D.DataFile, fRun.FileName());
        EXPECT_TRUE(D.bComplete);
        EXPECT_EQ(D.RateHz, 10000);
        EXPECT_EQ(D.Bytes, File.size());
        TSha256 Hash;
        Hash.Add(File);
        EXPECT_EQ(D.Sha256, Hash.HexDigest());
        ASSERT_EQ(D.Channels.size(), Case.LastChannel + 1);
        ASSERT_EQ(D.Scans * D.Channels.size() * 2, File.size());
        std::size_t Wrong = 0;
        for (std::uint64_t Scan = 0; Scan < D.Scans; ++Scan) {
            for (std::size_t i = 0; i < D.Channels.size(); ++i) {
                const std::size_t At = (Scan * D.Channels.size() + i) * 2;
                const auto Raw =
                    static_cast<std::int16_t>(static_cast<std::uint8_t>(File[At]) |
                                              static_cast<std::uint8_t>(File[At + 1]) << 8);
                const double Volts = Raw * D.Range.VoltsPerCount + D.Range.VoltsOffset;
                const auto Channel = static_cast<unsigned>(D.Channels[i]);
                const double Want =
                    DocumentedVolts(KolmSimSample(Scan, Channel), Case.FullScale, Case.bUnipolar);
                Wrong += std::abs(Volts - Want) > 1e-9 ? 1 : 0;
            }
        }
        EXPECT_EQ(Wrong, 0u);
    }
    // Runs within a second: none replaced an earlier one or its description.
    EXPECT_EQ(Files().size(), 2 * std::size(Cases));
}

TEST_F(EndToEndTest, RefusedConnectionsAndArguments) {
    TCaptureRequest Input;
    Input.HostText.clear();
    fRun.Execute(Input);
    EXPECT_EQ(fView.Log,
              (std::vector<std::string>{"Error " + std::to_string(EINVAL) + " from ConnectA."}));

    Input.HostText = "127.0.0.1";
    Input.RateHz = 300000; // beyond the device
    fRun.Execute(Input);
    EXPECT_EQ(fView.Log,
              (std::vector<std::string>{"Error " + std::to_string(EINVAL) + " from ADC_SetRate."}));

    fSim.Stop();
    Input.RateHz = 10000;
    fRun.Execute(Input);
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
    TForm1 Form(LinkedVarnKolmApi());
    Form.show();
    Form.TimeEdit->setText("0.5");
    TCountPaints Paints(Form.ResultLabel);
    int Ticks = 0;
    QTimer Probe;
    QObject::connect(&Probe, &QTimer::timeout, [&] { ++Ticks; });
    Probe.start(20);
    QTest::mouseClick(Form.Button1, Qt::LeftButton);
    Probe.stop();
    EXPECT_GT(Ticks, 0); // the window handled its messages during the run

    const QStringList Lines = Form.ResultMemo->Lines();
    ASSERT_EQ(Lines.size(), 3) << Lines.join('|').toStdString();
    const std::string File = ReadFile(Form.CaptureFile());
    EXPECT_EQ(Lines[2].toStdString(),
              "Wrote " + Int64AsHex(static_cast<std::int64_t>(File.size())) + " B");
    EXPECT_TRUE(File == DeviceBytes(File.size(), 15));
    // Repainted with the count after every block, and a block holds at most KADCMaxBlockBytes.
    EXPECT_GE(Paints.Count, static_cast<int>(File.size() / KADCMaxBlockBytes));
    EXPECT_GT(Paints.Count, 0);
    EXPECT_EQ(Form.ResultLabel->text(), "");
}

} // namespace
} // namespace streamgrab::test
