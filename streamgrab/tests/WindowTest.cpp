/*
 * Drives the real window with scripted captures: its layout and names, a run started by a click,
 * rejected input, and closing in the middle of a run. The fixture builds the form on the scripted
 * library and the fake system, so a click on "Acquire" runs a full capture and returns when it has
 * ended. What happens during a run is seen from inside fLib.NextBlock, which the capture calls at
 * each poll; the state afterwards is checked once the click returns.
 */
#include <capture/testing/Fakes.h>
#include <streamgrab/MainUnit.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QScreen>
#include <QTest>

namespace streamgrab::test {
namespace {

using namespace capture::test;

class WindowTest : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        // Qt needs its application object before any widget is built, so this comes ahead of the
        // form.
        TestApplication();
        ActiveScript() = &fLib;
        fForm = std::make_unique<TForm1>(ScriptedLibrary(), &fOs);
    }
    void TearDown() override {
        // The form goes first, while the script its library functions use is still set.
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
    TForm1& Form = *fForm;
    EXPECT_EQ(Form.windowTitle(), "Streamgrab");
    EXPECT_EQ(Form.GroupBox1->title(), "Host IP/Name");
    EXPECT_EQ(Form.HostEdit->text(), "127.0.0.1");
    EXPECT_EQ(Form.GroupBox2->title(), "Rate(Hz)");
    EXPECT_EQ(Form.RateEdit->text(), "10000");
    EXPECT_EQ(Form.ScanCheck->text(), "Scan");
    EXPECT_TRUE(Form.ScanCheck->isChecked());
    EXPECT_EQ(Form.GroupBox3->title(), "Range");
    QStringList Items;
    for (int i = 0; i < Form.RangeCombo->count(); ++i) {
        Items << Form.RangeCombo->itemText(i);
    }
    // The order matters: the item's position is the range index given to the run, so "0-5V" must
    // stay at index 5.
    EXPECT_EQ(Items, QStringList({QString::fromUtf8("\u00B110V"), QString::fromUtf8("\u00B15V"),
                                  QString::fromUtf8("\u00B12V"), QString::fromUtf8("\u00B11V"),
                                  "0-10V", "0-5V", "0-2V", "0-1V"}));
    // The expected texts pass through the same decoding as each other, so this pins the sign
    // itself to the single character U+00B1.
    EXPECT_EQ(Items[0].at(0).unicode(), 0x00B1);
    EXPECT_FALSE(Form.RangeCombo->isEditable());
    EXPECT_EQ(Form.RangeCombo->currentIndex(), 0);
    EXPECT_EQ(Form.GroupBox4->title(), "Time(s)");
    EXPECT_EQ(Form.TimeEdit->text(), "3");
    EXPECT_EQ(Form.Button1->text(), "Acquire");
    EXPECT_EQ(Form.ResultLabel->text(), "");
    EXPECT_EQ(Form.ResultLabel->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(Form.ResultMemo->isReadOnly());
    EXPECT_EQ(Form.ResultMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    const struct {
        QWidget* Widget;
        const char* ObjectName;
        const char* AccessibleName;
    } Names[] = {
        {Form.HostEdit, "HostEdit", "Host IP/Name"}, {Form.RateEdit, "RateEdit", "Rate(Hz)"},
        {Form.ScanCheck, "ScanCheck", "Scan"},       {Form.RangeCombo, "RangeCombo", "Range"},
        {Form.TimeEdit, "TimeEdit", "Time(s)"},      {Form.Button1, "Button1", "Acquire"},
        {Form.ResultLabel, "ResultLabel", "Result"}, {Form.ResultMemo, "ResultMemo", "Log"}};
    for (const auto& Entry : Names) {
        EXPECT_EQ(Entry.Widget->objectName(), Entry.ObjectName);
        EXPECT_EQ(Entry.Widget->accessibleName(), Entry.AccessibleName);
    }
}

TEST_F(WindowTest, BandsSizesAndTabOrder) {
    TForm1& Form = *fForm;
    Form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form));
    EXPECT_EQ(Form.size(), QSize(288, 244));
    // Centring on whole pixels may be off by one in each direction, hence the tolerance of 2.
    EXPECT_LE((Form.frameGeometry().center() - Form.screen()->availableGeometry().center())
                  .manhattanLength(),
              2);
    // Geometry is relative to the parent widget, which is why group boxes 2 to 4 have a y of 0
    // although they appear below the first one. The bands stack up as 44 + 44 + 40 = 128, where
    // the result label begins.
    const struct {
        QWidget* Widget;
        QRect Rect;
    } Bands[] = {{Form.GroupBox1, {0, 0, 288, 44}},  {Form.Panel1, {0, 44, 288, 44}},
                 {Form.GroupBox2, {0, 0, 144, 44}},  {Form.GroupBox3, {144, 0, 72, 44}},
                 {Form.GroupBox4, {216, 0, 64, 44}}, {Form.Panel2, {0, 88, 288, 40}}};
    for (const auto& Band : Bands) {
        EXPECT_EQ(Band.Widget->geometry(), Band.Rect) << Band.Widget->objectName().toStdString();
    }
    EXPECT_EQ(Form.Button1->size(), QSize(80, 24));
    EXPECT_EQ(Form.RateEdit->width(), 64);
    EXPECT_EQ(Form.TimeEdit->width(), 48);
    EXPECT_GT(Form.ScanCheck->x(), Form.RateEdit->geometry().right());
    EXPECT_EQ(Form.ResultLabel->y(), 128);
    EXPECT_EQ(Form.ResultMemo->geometry().top(), Form.ResultLabel->geometry().bottom() + 1);
    // QRect::bottom() is the last row inside, so a window 244 high ends at 243.
    EXPECT_EQ(Form.ResultMemo->geometry().bottom(), 243);

    // The host box widens with the window.
    const int HostWidth = Form.HostEdit->width();
    Form.resize(388, 244);
    // Lets the pending layout events run before the width is read.
    QTest::qWait(0);
    EXPECT_EQ(Form.HostEdit->width(), HostWidth + 100);
    Form.resize(288, 244);

    const std::vector<QWidget*> Order = {Form.HostEdit,   Form.RateEdit, Form.ScanCheck,
                                         Form.RangeCombo, Form.TimeEdit, Form.Button1,
                                         Form.ResultMemo};
    std::vector<QWidget*> Chain;
    // The focus chain is a ring that also holds widgets the Tab key skips, so only visible ones
    // with tab focus are collected. The walk stops at seven entries or on coming back to HostEdit,
    // so a missing control gives a short list and not an endless loop.
    for (QWidget* Widget = Form.HostEdit; Chain.size() < Order.size();
         Widget = Widget->nextInFocusChain()) {
        if ((Widget->focusPolicy() & Qt::TabFocus) != 0 && Widget->isVisible()) {
            Chain.push_back(Widget);
        }
        if (Widget->nextInFocusChain() == Form.HostEdit) {
            break;
        }
    }
    EXPECT_EQ(Chain, Order);

    const QString Png = QString(STREAMGRAB_TEST_OUTPUT_DIR) + "/streamgrab-window.png";
    // Fills in texts of a running capture so that the saved picture shows the label and the memo
    // in use.
    fForm->ResultLabel->setText("Wrote 10001 B");
    fForm->ResultMemo->AppendLine(std::string("Rate: 10000 Hz"));
    EXPECT_TRUE(SaveWidgetPng(&Form, Png));
}

TEST_F(WindowTest, ClickRunsCaptureWithButtonDisabledAndCountShown) {
    fForm->TimeEdit->setText("3");
    const std::string Data = Bytes(65537, 9);
    std::vector<bool> Enabled;
    std::vector<QString> Labels;
    // Notes the state at each poll before a block is handed over. Handed is 0 only at the first
    // poll, so the other two of the three return nothing.
    fLib.NextBlock = [&]() -> void* {
        Enabled.push_back(fForm->Button1->isEnabled());
        Labels.push_back(fForm->ResultLabel->text());
        return fLib.Handed == 0 ? MakeBlock(Data) : nullptr;
    };
    // Must be gone afterwards: the memo is compared as a whole below.
    fForm->ResultMemo->AppendLine(std::string("line of an earlier run"));
    QTest::mouseClick(fForm->Button1, Qt::LeftButton);

    EXPECT_EQ(Enabled, (std::vector<bool>{false, false, false}));
    // The first poll comes before any block, so the label is still empty; the count then stays up
    // through the polls without a block. 65537 is 10001 in hexadecimal.
    EXPECT_EQ(Labels, (std::vector<QString>{"", "Wrote 10001 B", "Wrote 10001 B"}));
    EXPECT_EQ(MemoLines(),
              QStringList({"Rate: 10000 Hz", "File: 20270201 090503.bin", "Wrote 10001 B"}));
    EXPECT_EQ(fForm->ResultLabel->text(), "");
    EXPECT_TRUE(fForm->Button1->isEnabled());
    EXPECT_EQ(ReadFile("20270201 090503.bin"), Data);
}

TEST_F(WindowTest, BadTypedValuesGoToTheErrorBoxAndConnectNothing) {
    TErrorCapture Errors;
    const struct {
        const char* Rate;
        const char* Time;
        const char* Text;
    } Cases[] = {{"12.5", "3", "'12.5' is not a valid integer value."},
                 {"10000", "3s", "'3s' is not a valid floating point value."}};
    for (const auto& Case : Cases) {
        Errors.Clear();
        fForm->RateEdit->setText(Case.Rate);
        fForm->TimeEdit->setText(Case.Time);
        QTest::mouseClick(fForm->Button1, Qt::LeftButton);
        EXPECT_EQ(Errors.Texts(), QStringList{Case.Text});
        // The button has to come back after a run that ended in an error as well, or the user
        // could not try again.
        EXPECT_TRUE(fForm->Button1->isEnabled());
    }
    fForm->RateEdit->setText("10000");
    fForm->TimeEdit->setText("3");
    // Leaves the list without a choice. This is reported in the memo, not in the error box.
    fForm->RangeCombo->setCurrentIndex(-1);
    QTest::mouseClick(fForm->Button1, Qt::LeftButton);
    EXPECT_EQ(MemoLines(), QStringList{"Invalid range index -1."});
    // The range is said before the time is read: a bad time then reaches no error box.
    Errors.Clear();
    fForm->TimeEdit->setText("3s");
    QTest::mouseClick(fForm->Button1, Qt::LeftButton);
    EXPECT_EQ(MemoLines(), QStringList{"Invalid range index -1."});
    EXPECT_TRUE(Errors.Texts().isEmpty());
    // Covers every click in this test, since the recorded calls are not emptied in between.
    EXPECT_TRUE(fLib.Calls.empty());
}

// Closing the window during a run, or clicking again, does not cut the run short of its end
// steps: the acquisition is ended, the file closed, the device disconnected, then the window
// closes.
TEST_F(WindowTest, CloseDuringRunEndsTheRunThenTheWindow) {
    fForm->show();
    fForm->TimeEdit->setText("1000");
    fLib.NextBlock = [&]() -> void* {
        // True at the second poll, when one block has been handed over. The handler is called
        // directly because the button is disabled during a run and would ignore a mouse click.
        if (fLib.Handed == 1) {
            fForm->Button1Click(); // a second run would start with ConnectA
            fForm->close();
        }
        // There is always another block and the time allows 1000 polls, so the run ends here only
        // because of the close.
        return MakeBlock("x");
    };
    QTest::mouseClick(fForm->Button1, Qt::LeftButton);
    EXPECT_FALSE(fForm->isVisible());
    EXPECT_FALSE(fForm->RunInProgress());
    EXPECT_EQ(std::count(fLib.Calls.begin(), fLib.Calls.end(), "ConnectA"), 1);
    EXPECT_EQ(fLib.Calls[fLib.Calls.size() - 2], "ADC_AcquireEnd");
    EXPECT_EQ(fLib.Calls.back(), "Disconnect");
    // One x from each of the two polls: the block being fetched when the window was closed is
    // still written and released.
    EXPECT_EQ(ReadFile(fForm->CaptureFile()), "xx");
    EXPECT_EQ(fOs.Released, 2);
}

} // namespace
} // namespace streamgrab::test
