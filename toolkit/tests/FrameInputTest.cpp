// A window's input: frames come out whole and in order however the bytes arrive, the link is held
// past the bound and freed at half of it, and a frame longer than the bound is an error whose bytes
// go with the connection that sent them.
#include <toolkit/FrameInput.h>

#include <protocol/KolmErrors.h>
#include <testsupport/DeviceFrames.h>

#include <gtest/gtest.h>

#include <string>

namespace {

enum class TStep { Append, Next, TooLong, Ended };

TEST(FrameInput, CutsFramesHoldsTheLinkByTheInputsSizeAndDropsWhatCanNeverBeWhole) {
    // Ten bytes a frame; the bound is three of them.
    const std::string F1 = Frame('R', "aaaa"), F2 = Frame('R', "bbbb"), F3 = Frame('R', "cccc");
    const std::string F4 = Frame('S', "dddd"), F5 = Frame('R', "eeee");
    ASSERT_EQ(F1.size(), 10u);
    // A header announcing 40 payload bytes: 46 in all, past the bound.
    const std::string Long = std::string("R") + Le32(40);
    const struct {
        TStep Step;
        std::string Bytes; // appended, or the frame Next must give
        std::size_t Size;  // the input afterwards
        bool bHeld;
        std::size_t Dropped; // what Ended returns
    } Steps[] = {
        {TStep::Append, F1 + F2 + F3, 30, false, 0}, // at the bound, not past it
        {TStep::Append, F4.substr(0, 5), 35, true, 0},
        {TStep::Next, F1, 25, true, 0},
        {TStep::Next, F2, 15, false, 0}, // down to half the bound
        {TStep::Next, F3, 5, false, 0},
        {TStep::Next, "", 5, false, 0},  // half a frame waits for the rest
        {TStep::Ended, "", 5, false, 0}, // and still does on the next connection
        {TStep::Append, F4.substr(5), 10, false, 0},
        {TStep::Next, F4, 0, false, 0},
        // A frame that can never be whole: an error, and the rest still read up to the bound.
        {TStep::Append, Long, 5, false, 0},
        {TStep::TooLong, "", 5, false, 0},
        {TStep::Append, std::string(30, 'x'), 35, true, 0},
        {TStep::TooLong, "", 35, true, 0},
        {TStep::Ended, "", 0, false, 35},
        // Honest frames behind a long one's end are kept.
        {TStep::Append, Long + std::string(40, 'y') + "z" + F5, 56, true, 0},
        {TStep::Ended, "", 10, false, 46},
        {TStep::Next, F5, 0, false, 0},
        // A connection that ends inside a long frame takes all of it.
        {TStep::Append, Long + "12345", 10, false, 0},
        {TStep::Ended, "", 0, false, 10},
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
        case TStep::TooLong:
            try {
                Input.NextFrame(Sock);
                ADD_FAILURE() << "no error";
            } catch (const EGeneralError& E) {
                EXPECT_STREQ(E.what(), "The device announced a message of 40 bytes, longer than "
                                       "the 30 bytes the window can hold.");
            }
            break;
        case TStep::Ended:
            EXPECT_EQ(Input.ConnectionEnded(Sock), S.Dropped);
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
