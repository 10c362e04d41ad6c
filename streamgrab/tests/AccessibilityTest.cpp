// The capture window as assistive technology sees it: every control's name, role and actions,
// the keyboard's way through them, and the progress line read out as shown.
#include <capture/testing/Fakes.h>
#include <streamgrab/MainUnit.h>
#include <toolkit/testing/ToolkitTesting.h>

namespace streamgrab::test {
namespace {

using namespace capture::test;

class AccessibilityTest : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        TestApplication();
        ActiveScript() = &fLib;
        fForm = std::make_unique<TForm1>(ScriptedLibrary(), &fOs);
        fForm->show();
    }
    void TearDown() override {
        fForm.reset();
        ActiveScript() = nullptr;
        TTempDirTest::TearDown();
    }

    TLibraryScript fLib;
    TFakeOs fOs;
    std::unique_ptr<TForm1> fForm;
};

TEST_F(AccessibilityTest, EveryControlHasANameARoleAndItsPlace) {
    const QStringList Focus{"SetFocus"};
    const std::vector<TAccessibleControl> Controls = {
        {"GroupBox1", "Host IP/Name", QAccessible::Grouping, {}},
        {"HostEdit", "Host IP/Name", QAccessible::EditableText, Focus},
        {"GroupBox2", "Rate(Hz)", QAccessible::Grouping, {}},
        {"RateEdit", "Rate(Hz)", QAccessible::EditableText, Focus},
        {"ScanCheck", "Scan", QAccessible::CheckBox, {"Toggle", "SetFocus"}, /*bCheckable=*/true},
        {"GroupBox3", "Range", QAccessible::Grouping, {}},
        // On this platform a drop-down list is named by its choice; its group box says what
        // the choice is for.
        {"RangeCombo", "\u00B110V", QAccessible::ComboBox, {"ShowMenu", "Press"}},
        {"GroupBox4", "Time(s)", QAccessible::Grouping, {}},
        {"TimeEdit", "Time(s)", QAccessible::EditableText, Focus},
        {"Button1", "Acquire", QAccessible::Button, {"Press", "SetFocus"}},
        {"ResultLabel", "Result", QAccessible::StaticText, {}},
        {"ResultMemo", "Log", QAccessible::EditableText, Focus},
    };
    EXPECT_EQ(AccessibleDifferences(fForm.get(), Controls), QStringList());
    EXPECT_TRUE(AccessibleFacts(fForm->ScanCheck).bChecked);
    EXPECT_EQ(TabOrder(fForm.get()), QStringList({"HostEdit", "RateEdit", "ScanCheck", "RangeCombo",
                                                  "TimeEdit", "Button1", "ResultMemo"}));
}

// "Acquire" pressed through its accessible action runs the capture, and the running count is
// read out as the label shows it, the label's purpose again once the run has ended.
TEST_F(AccessibilityTest, PressRunsTheCaptureAndTheProgressIsReadOut) {
    fForm->TimeEdit->setText("3");
    const std::string Data = Bytes(65537, 9);
    std::vector<QString> Heard;
    fLib.NextBlock = [&]() -> void* {
        Heard.push_back(AccessibleFacts(fForm->ResultLabel).Name);
        return fLib.Handed == 0 ? MakeBlock(Data) : nullptr;
    };
    ASSERT_TRUE(DoAccessibleAction(fForm->Button1, "Press"));
    ASSERT_TRUE(
        Application().RunUntil([&] { return Heard.size() == 3 && !fForm->RunInProgress(); }, 5000));
    EXPECT_EQ(Heard, (std::vector<QString>{"Result", "Wrote 10001 B", "Wrote 10001 B"}));
    EXPECT_EQ(AccessibleFacts(fForm->ResultLabel).Name, "Result");
    EXPECT_EQ(ReadFile("20270201 090503.bin"), Data);
}

} // namespace
} // namespace streamgrab::test
