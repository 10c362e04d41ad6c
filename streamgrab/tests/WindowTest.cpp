#include <streamgrab/MainUnit.h>
#include <streamgrab/testing/Fakes.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QScreen>
#include <QTest>

namespace streamgrab::test {
namespace {

class WindowTest : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        TestApplication();
        ActiveScript() = &fLib;
        fForm = std::make_unique<TForm1>(ScriptedLibrary(), &fOs);
    }
    void TearDown() override {
        fForm.reset();
        ActiveScript() = nullptr;
        TTempDirTest::TearDown();
    }
    QStringList MemoLines() const { return fForm->ResultMemo->Lines(); }

    TLibraryScript fLib;
    TFakeOs fOs;
    std::unique_ptr<TForm1> fForm;
};

TEST_F(WindowTest, ControlsCaptionsAndItemsAsArranged) {
    TForm1& f = *fForm;
    EXPECT_EQ(f.windowTitle(), "Streamgrab");
    EXPECT_EQ(f.GroupBox1->title(), "Host IP/Name");
    EXPECT_EQ(f.HostEdit->text(), "127.0.0.1");
    EXPECT_EQ(f.GroupBox2->title(), "Rate(Hz)");
    EXPECT_EQ(f.RateEdit->text(), "10000");
    EXPECT_EQ(f.ScanCheck->text(), "Scan");
    EXPECT_TRUE(f.ScanCheck->isChecked());
    EXPECT_EQ(f.GroupBox3->title(), "Range");
    QStringList items;
    for (int i = 0; i < f.RangeCombo->count(); ++i) {
        items << f.RangeCombo->itemText(i);
    }
    EXPECT_EQ(items, QStringList({QString::fromUtf8("\u00B110V"), QString::fromUtf8("\u00B15V"),
                                  QString::fromUtf8("\u00B12V"), QString::fromUtf8("\u00B11V"),
                                  "0-10V", "0-5V", "0-2V", "0-1V"}));
    EXPECT_EQ(items[0].at(0).unicode(), 0x00B1);
    EXPECT_FALSE(f.RangeCombo->isEditable());
    EXPECT_EQ(f.RangeCombo->currentIndex(), 0);
    EXPECT_EQ(f.GroupBox4->title(), "Time(s)");
    EXPECT_EQ(f.TimeEdit->text(), "3");
    EXPECT_EQ(f.Button1->text(), "Acquire");
    EXPECT_EQ(f.ResultLabel->text(), "");
    EXPECT_EQ(f.ResultLabel->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(f.ResultMemo->isReadOnly());
    EXPECT_EQ(f.ResultMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    const struct {
        QWidget* Widget;
        const char* ObjectName;
        const char* AccessibleName;
    } names[] = {{f.HostEdit, "HostEdit", "Host IP/Name"}, {f.RateEdit, "RateEdit", "Rate(Hz)"},
                 {f.ScanCheck, "ScanCheck", "Scan"},       {f.RangeCombo, "RangeCombo", "Range"},
                 {f.TimeEdit, "TimeEdit", "Time(s)"},      {f.Button1, "Button1", "Acquire"},
                 {f.ResultLabel, "ResultLabel", "Result"}, {f.ResultMemo, "ResultMemo", "Log"}};
    for (const auto& n : names) {
        EXPECT_EQ(n.Widget->objectName(), n.ObjectName);
        EXPECT_EQ(n.Widget->accessibleName(), n.AccessibleName);
    }
}

TEST_F(WindowTest, BandsSizesAndTabOrder) {
    TForm1& f = *fForm;
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    EXPECT_EQ(f.size(), QSize(288, 244));
    EXPECT_LE(
        (f.frameGeometry().center() - f.screen()->availableGeometry().center()).manhattanLength(),
        2);
    const struct {
        QWidget* Widget;
        QRect Rect;
    } bands[] = {{f.GroupBox1, {0, 0, 288, 44}},  {f.Panel1, {0, 44, 288, 44}},
                 {f.GroupBox2, {0, 0, 144, 44}},  {f.GroupBox3, {144, 0, 72, 44}},
                 {f.GroupBox4, {216, 0, 64, 44}}, {f.Panel2, {0, 88, 288, 40}}};
    for (const auto& b : bands) {
        EXPECT_EQ(b.Widget->geometry(), b.Rect) << b.Widget->objectName().toStdString();
    }
    EXPECT_EQ(f.Button1->size(), QSize(80, 24));
    EXPECT_EQ(f.RateEdit->width(), 64);
    EXPECT_EQ(f.TimeEdit->width(), 48);
    EXPECT_GT(f.ScanCheck->x(), f.RateEdit->geometry().right());
    EXPECT_EQ(f.ResultLabel->y(), 128);
    EXPECT_EQ(f.ResultMemo->geometry().top(), f.ResultLabel->geometry().bottom() + 1);
    EXPECT_EQ(f.ResultMemo->geometry().bottom(), 243);

    // The host box widens with the window.
    const int hostWidth = f.HostEdit->width();
    f.resize(388, 244);
    QTest::qWait(0);
    EXPECT_EQ(f.HostEdit->width(), hostWidth + 100);
    f.resize(288, 244);

    const std::vector<QWidget*> order = {f.HostEdit, f.RateEdit, f.ScanCheck, f.RangeCombo,
                                         f.TimeEdit, f.Button1,  f.ResultMemo};
    std::vector<QWidget*> chain;
    for (QWidget* w = f.HostEdit; chain.size() < order.size(); w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) != 0 && w->isVisible()) {
            chain.push_back(w);
        }
        if (w->nextInFocusChain() == f.HostEdit) {
            break;
        }
    }
    EXPECT_EQ(chain, order);

    const QString png = QString(STREAMGRAB_TEST_OUTPUT_DIR) + "/streamgrab-window.png";
    fForm->ResultLabel->setText("Wrote 10001 B");
    fForm->ResultMemo->AppendLine(std::string("Rate: 10000 Hz"));
    EXPECT_TRUE(SaveWidgetPng(&f, png));
}

TEST_F(WindowTest, ClickRunsCaptureWithButtonDisabledAndCountShown) {
    fForm->TimeEdit->setText("3");
    const std::string data = Bytes(65537, 9);
    std::vector<bool> enabled;
    std::vector<QString> labels;
    fLib.NextBlock = [&]() -> void* {
        enabled.push_back(fForm->Button1->isEnabled());
        labels.push_back(fForm->ResultLabel->text());
        return fLib.Handed == 0 ? MakeBlock(data) : nullptr;
    };
    fForm->ResultMemo->AppendLine(std::string("line of an earlier run"));
    QTest::mouseClick(fForm->Button1, Qt::LeftButton);

    EXPECT_EQ(enabled, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(labels, (std::vector<QString>{"", "Wrote 10001 B", "Wrote 10001 B"}));
    EXPECT_EQ(MemoLines(),
              QStringList({"Rate: 10000 Hz", "File: 20270201 090503.bin", "Wrote 10001 B"}));
    EXPECT_EQ(fForm->ResultLabel->text(), "");
    EXPECT_TRUE(fForm->Button1->isEnabled());
    EXPECT_EQ(ReadFile("20270201 090503.bin"), data);
}

TEST_F(WindowTest, BadTypedValuesGoToTheErrorBoxAndConnectNothing) {
    TErrorCapture errors;
    const struct {
        const char* Rate;
        const char* Time;
        const char* Text;
    } cases[] = {{"12.5", "3", "'12.5' is not a valid integer value."},
                 {"10000", "3s", "'3s' is not a valid floating point value."}};
    for (const auto& c : cases) {
        errors.Clear();
        fForm->RateEdit->setText(c.Rate);
        fForm->TimeEdit->setText(c.Time);
        QTest::mouseClick(fForm->Button1, Qt::LeftButton);
        EXPECT_EQ(errors.Texts(), QStringList{c.Text});
        EXPECT_TRUE(fForm->Button1->isEnabled());
    }
    fForm->RateEdit->setText("10000");
    fForm->TimeEdit->setText("3");
    fForm->RangeCombo->setCurrentIndex(-1);
    QTest::mouseClick(fForm->Button1, Qt::LeftButton);
    EXPECT_EQ(MemoLines(), QStringList{"Invalid range index -1."});
    EXPECT_TRUE(fLib.Calls.empty());
}

// Closing the window during a run, or clicking again, does not cut the run short of its end
// steps: the acquisition is ended, the file closed, the device disconnected, then the window
// closes.
TEST_F(WindowTest, CloseDuringRunEndsTheRunThenTheWindow) {
    fForm->show();
    fForm->TimeEdit->setText("1000");
    fLib.NextBlock = [&]() -> void* {
        if (fLib.Handed == 1) {
            fForm->Button1Click(); // a second run would start with ConnectA
            fForm->close();
        }
        return MakeBlock("x");
    };
    QTest::mouseClick(fForm->Button1, Qt::LeftButton);
    EXPECT_FALSE(fForm->isVisible());
    EXPECT_FALSE(fForm->RunInProgress());
    EXPECT_EQ(std::count(fLib.Calls.begin(), fLib.Calls.end(), "ConnectA"), 1);
    EXPECT_EQ(fLib.Calls[fLib.Calls.size() - 2], "ADC_AcquireEnd");
    EXPECT_EQ(fLib.Calls.back(), "Disconnect");
    EXPECT_EQ(ReadFile(fForm->CaptureFile()), "xx");
    EXPECT_EQ(fOs.Released, 2);
}

} // namespace
} // namespace streamgrab::test
