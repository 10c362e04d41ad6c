// The emulator's handling of received bytes: blocks of any size go into its input buffer, each
// complete frame is checked and executed against the registers and the connection's stream, and
// due sample blocks are taken as the (simulated) clock advances. The input is the byte stream;
// its last byte seeds the block sizes and the clock steps.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <fuzz/FuzzChecks.h>
#include <kolmsim/KolmSim.h>
#include <kolmsim/KolmSimDevice.h>

namespace {

// What the device sends is always a valid frame: it decodes without a table and encodes back.
std::unique_ptr<TMessageItem> CheckSent(const std::string& Frame) {
    std::unique_ptr<TMessageItem> Msg = TMessageItem::CreateFromString(Frame, nullptr);
    KOLM_FUZZ_CHECK(Msg->SaveToString() == Frame);
    return Msg;
}

void CheckAnswer(const std::string& Command, TMessageItem& Answer) {
    const std::unique_ptr<TMessageItem> Sent = CheckSent(Answer.SaveToString());
    if (Answer.MID == MIDReply) {
        // One reply item per command item, in order.
        const std::unique_ptr<TMessageItem> Cmd = TMessageItem::CreateFromString(Command, nullptr);
        KOLM_FUZZ_CHECK(Sent->DataItemCount() == Cmd->DataItemCount());
        for (std::size_t i = 0; i < Cmd->DataItemCount(); ++i) {
            KOLM_FUZZ_CHECK(Sent->DataItem(i).DID() == Cmd->DataItem(i).DID());
        }
        return;
    }
    // Refusals are lines of printable text.
    KOLM_FUZZ_CHECK(Answer.MID == MIDError);
    KOLM_FUZZ_CHECK(Sent->DataItemCount() > 0);
    for (std::size_t i = 0; i < Sent->DataItemCount(); ++i) {
        const auto& Item = static_cast<const TRawDataItem&>(Sent->DataItem(i));
        KOLM_FUZZ_CHECK(Item.DID() == DIDDeviceError && !Item.Payload().empty());
        for (char c : Item.Payload()) {
            KOLM_FUZZ_CHECK(c >= ' ' && c <= '~');
        }
    }
}

void CheckBlock(const std::string& Frame, const TKolmStream& Stream) {
    const std::unique_ptr<TMessageItem> Msg = CheckSent(Frame);
    KOLM_FUZZ_CHECK(Msg->MID == MIDStream && Msg->DataItemCount() == 1);
    const auto& Item = static_cast<const TRawDataItem&>(Msg->DataItem(0));
    KOLM_FUZZ_CHECK(Item.DID() == DIDADCStreamData);
    KOLM_FUZZ_CHECK(!Item.Payload().empty() && Item.Payload().size() <= KADCMaxBlockBytes);
    KOLM_FUZZ_CHECK(Item.Payload().size() % (2 * Stream.ChannelCount()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0) {
        return 0;
    }
    const std::string_view Stream(reinterpret_cast<const char*>(Data), Size - 1);
    std::minstd_rand Random(Data[Size - 1] + 1u);

    TKolmRegisters Regs(std::chrono::milliseconds(500));
    Regs.SetInputPattern(0x3C);
    TKolmStream AdcStream;
    TKolmClock::time_point Now{};
    TByteQueue In;
    std::size_t Fed = 0;
    while (Fed < Stream.size()) {
        const std::string_view Block = Stream.substr(Fed, 1 + Random() % 64);
        Fed += Block.size();
        In.Append(Block);
        while (true) {
            // A frame longer than the device accepts ends the connection.
            if (const auto Payload = AnnouncedMessagePayload(In.View());
                Payload && *Payload > KMaxMessagePayload) {
                return 0;
            }
            const std::string Frame = ExtractRegisteredMessageItemStr(In);
            if (Frame.empty()) {
                break;
            }
            // Mostly short steps, so that a stream's blocks stay small and the fuzzer stays fast;
            // now and then a long one, so that a block still reaches its largest size.
            Now += Random() % 32 == 0 ? std::chrono::microseconds(Random() % 80000)
                                      : std::chrono::microseconds(Random() % 1000);
            const std::unique_ptr<TMessageItem> Answer =
                HandleKolmFrame(Frame, Regs, AdcStream, Now);
            KOLM_FUZZ_CHECK(Answer != nullptr);
            CheckAnswer(Frame, *Answer);
            for (int i = 0; i < 2 && AdcStream.bRunning; ++i) {
                const std::string Sample = AdcStream.TakeFrame(Now);
                if (Sample.empty()) {
                    break;
                }
                CheckBlock(Sample, AdcStream);
            }
        }
    }
    return 0;
}
