// A window's input: frames come out whole and in order however the bytes arrive, the link is held
// past the bound and freed at half of it, and a stop after a bad frame holds it whatever the size
// until the next connection.
#include <toolkit/FrameInput.h>

#include <testsupport/DeviceFrames.h>

#include <gtest/gtest.h>

#include <string>

namespace {

enum class TStep { Append, Next, Stop, Resume };

TEST(FrameInput, CutsFramesAndHoldsTheLinkByTheInputsSize) {
    // Ten bytes a frame; the bound is three of them.
    const std::string F1 = Frame('R', "aaaa"), F2 = Frame('R', "bbbb"), F3 = Frame('R', "cccc");
    const std::string F4 = Frame('S', "dddd"), F5 = Frame('R', "eeee");
    ASSERT_EQ(F1.size(), 10u);
    const struct {
        TStep Step;
        std::string Bytes; // appended, or the frame Next must give
        std::size_t Size;  // the input afterwards
        bool bHeld;
    } Steps[] = {
        {TStep::Append, F1 + F2 + F3, 30, false}, // at the bound, not past it
        {TStep::Append, F4.substr(0, 5), 35, true},
        {TStep::Next, F1, 25, true},
        {TStep::Next, F2, 15, false}, // down to half the bound
        {TStep::Next, F3, 5, false},
        {TStep::Next, "", 5, false}, // half a frame waits for the rest
        {TStep::Stop, "", 5, true},  // a bad frame holds the link however little is waiting
        {TStep::Append, F4.substr(5), 10, true},
        {TStep::Resume, "", 10, false},
        {TStep::Next, F4, 0, false},
        {TStep::Append, F5 + F5 + F5 + F5, 40, true},
        {TStep::Stop, "", 40, true},
        {TStep::Resume, "", 40, true}, // a new connection reads only once the input is small
        {TStep::Next, F5, 30, true},
        {TStep::Next, F5, 20, true},
        {TStep::Next, F5, 10, false},
    };
    TDClientSock Sock;
    TFrameInput Input(30);
    int n = 0;
    for (const auto& S : Steps) {
        SCOPED_TRACE(n++);
        switch (S.Step) {
        case TStep::Append:
            Input.Append(Sock, S.Bytes);
            break;
        case TStep::Next:
            EXPECT_EQ(Input.NextFrame(Sock), S.Bytes);
            break;
        case TStep::Stop:
            Input.StopDecoding(Sock);
            break;
        case TStep::Resume:
            Input.ResumeDecoding(Sock);
            break;
        }
        EXPECT_EQ(Input.Size(), S.Size);
        EXPECT_EQ(Input.Held(), S.bHeld);
        EXPECT_EQ(Sock.ReceivePaused(), S.bHeld);
    }
}

// Frames come out the same whether the bytes arrive one at a time or all at once.
TEST(FrameInput, FramesComeOutWholeWhateverTheBlocks) {
    const std::string Stream =
        Frame('R', "one") + Frame('S', std::string(300, 'x')) + Frame('R', "") + Frame('R', "four");
    for (const std::size_t Block : {std::size_t{1}, std::size_t{3}, Stream.size()}) {
        SCOPED_TRACE(Block);
        TDClientSock Sock;
        TFrameInput Input(1 << 20);
        std::string Cut;
        for (std::size_t Pos = 0; Pos < Stream.size(); Pos += Block) {
            Input.Append(Sock, std::string_view(Stream).substr(Pos, Block));
            for (std::string F = Input.NextFrame(Sock); !F.empty(); F = Input.NextFrame(Sock)) {
                Cut += F;
            }
        }
        EXPECT_EQ(Cut, Stream);
        EXPECT_EQ(Input.Size(), 0u);
        EXPECT_FALSE(Sock.ReceivePaused());
    }
}

} // namespace
