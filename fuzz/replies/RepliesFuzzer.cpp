// What a device sends a client, as kolmctl, the Python package and the benchmarks read it: the
// bytes arrive in blocks of any size, reply frames are cut from them (sample blocks dropped, an
// impossible length said at once), decoded with the register tables and checked against the
// request. The first byte picks the request, the last seeds the block sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <client/Replies.h>
#include <fuzz/FuzzChecks.h>
#include <protocol/KolmErrors.h>

namespace {

const std::vector<std::vector<TQueueCommand>>& Requests() {
    static const std::vector<std::vector<TQueueCommand>> KRequests = {
        {{false, 0xC0, 0}},
        {{true, 0x05, 0x1A5}},
        {{false, 0x48, 0}, {false, 0x4C, 0}},
        {{true, 0x48, 0xF0}, {true, 0x4C, 0x0F}, {false, 0x17, 0}},
    };
    return KRequests;
}

void CheckAgainst(const std::vector<TQueueCommand>& Commands, const std::string& Frame) {
    KOLM_FUZZ_CHECK(static_cast<std::uint8_t>(Frame[0]) != MIDStream);
    std::unique_ptr<TMessageItem> Reply;
    try {
        Reply = TMessageItem::CreateFromString(Frame, FuzzTableSets().RegAccess.MISO);
    } catch (const EKolmError&) {
        return;
    }
    const TReplyCheck Check = CheckReply(Commands, *Reply);
    if (Check.bDeviceError) {
        KOLM_FUZZ_CHECK(Reply->MID == MIDError && !Check.Errors.empty());
    }
    if (!Check.Matches()) {
        return;
    }
    // A matching reply answers every command in order, at its register's width, and echoes
    // every value written.
    KOLM_FUZZ_CHECK(Reply->MID == MIDReply && Check.Values.size() == Commands.size());
    for (std::size_t i = 0; i < Commands.size(); ++i) {
        const TQueueCommand& C = Commands[i];
        const TRegValue& V = Check.Values[i];
        KOLM_FUZZ_CHECK(V.RegOff == C.RegOff && V.bWrite == C.bWrite &&
                        V.Width == RegWidth(C.RegOff));
        if (C.bWrite) {
            KOLM_FUZZ_CHECK(V.Value == (V.Width == rds8 ? C.RegData & 0xFF : C.RegData));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 2) {
        return 0;
    }
    const std::vector<TQueueCommand>& Commands = Requests()[Data[0] % Requests().size()];
    std::uint32_t Seed = Data[Size - 1] | 1u;
    std::string_view Stream(reinterpret_cast<const char*>(Data + 1), Size - 2);
    TByteQueue In;
    std::size_t Fed = 0;
    while (!Stream.empty()) {
        Seed = Seed * 1103515245u + 12345u;
        const std::size_t Block = std::min<std::size_t>(Stream.size(), 1 + (Seed >> 16) % 64);
        In.Append(Stream.substr(0, Block));
        Stream.remove_prefix(Block);
        Fed += Block;
        for (;;) {
            const std::size_t Before = In.Size();
            const TReplyFrame Cut = CutReplyFrame(In);
            if (Cut.Announced) {
                // Nothing is cut past a length the device never sends: the stream is given up.
                KOLM_FUZZ_CHECK(*Cut.Announced > KMaxMessagePayload && In.Size() <= Before);
                return 0;
            }
            if (Cut.Frame.empty()) {
                break;
            }
            KOLM_FUZZ_CHECK(In.Size() + Cut.Frame.size() <= Before);
            CheckAgainst(Commands, Cut.Frame);
        }
    }
    KOLM_FUZZ_CHECK(In.Size() <= Fed);
    return 0;
}
