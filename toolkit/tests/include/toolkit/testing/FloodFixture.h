#pragma once
// The fixture of every window's flood tests: the window, connected to a device that can send
// without end (THostilePeer), and the looks the tests take at it while its loop runs. TWindow is a
// form made with the device's port, with a ConnectButton, a LogMemo and InStrSize(). The
// protocol's tables are the test's own (a TProtocolStartup member of the derived fixture).

#include <toolkit/KolmToolkit.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <testsupport/HostilePeer.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

template <class TWindow> class TFloodFixture : public ::testing::Test {
protected:
    static constexpr int KDeadlineMs = 10000;

    void SetUp() override {
        Open();
        ASSERT_TRUE(Peer.WaitForConnections(1, std::chrono::seconds(5)));
    }
    void TearDown() override {
        Peer.DropConnection(); // ends the flood before the window goes
        Form.reset();
    }

    // A new window, shown, with "Connect" clicked.
    void Open() {
        Form = std::make_unique<TWindow>(Peer.Port());
        Form->show();
        Form->ConnectButton->click();
    }
    // Runs the window's loop until Cond holds, noting the input's size at every look.
    bool Until(const std::function<bool()>& Cond) {
        return App.RunUntil(
            [&] {
                fMostInStr = std::max(fMostInStr, Form->InStrSize());
                return Cond();
            },
            KDeadlineMs);
    }
    // Runs the window's loop for a while, noting the input's size at every look: for what
    // must not happen while it runs.
    void RunFor(qint64 Ms) {
        QElapsedTimer Clock;
        Clock.start();
        Until([&] { return Clock.elapsed() >= Ms; });
    }
    // Whether a call posted now is handled.
    bool Answers() {
        bool bAnswered = false;
        Form->PostCall([&] { bAnswered = true; });
        return Until([&] { return bAnswered; });
    }
    // The lines logged since the window opened, those the log's bound dropped included.
    std::int64_t LoggedLines() const {
        // Every line but the notice, and the text's final empty block.
        const QTextDocument* Doc = Form->LogMemo->document();
        const std::int64_t Dropped = Form->LogMemo->DroppedLines();
        return Dropped + Doc->blockCount() - 1 - (Dropped > 0 ? 1 : 0);
    }

    TApplication& App = TestApplication();
    TErrorCapture Errors;
    THostilePeer Peer;
    std::unique_ptr<TWindow> Form;
    // The most the window held undecoded whenever the loop looked.
    std::size_t fMostInStr = 0;
};
