// Received bytes arrive in blocks of any size: they are appended to a program's input buffer,
// complete frames are cut off its front and each frame is decoded with every DID table the
// programs use. The input is the byte stream; its last byte seeds the block sizes.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <fuzz/FuzzChecks.h>

namespace {

std::unique_ptr<TMessageItem> TryDecode(std::string_view Frame, const TDIDTable* Table) {
    try {
        return TMessageItem::CreateFromString(Frame, Table);
    } catch (const EGeneralError&) {
        return nullptr;
    }
}

// The decoded items' frames, end to end.
std::size_t ItemBytes(const TMessageItem& Msg) {
    std::size_t Sum = 0;
    for (std::size_t i = 0; i < Msg.DataItemCount(); ++i) {
        Sum += Msg.DataItem(i).SaveToString().size();
    }
    return Sum;
}

bool ChecksumHolds(std::string_view Frame) {
    unsigned Sum = 0;
    for (char c : Frame) {
        Sum += static_cast<std::uint8_t>(c);
    }
    return Sum % 256 == 0;
}

void CheckFrame(const std::string& Frame) {
    KOLM_FUZZ_CHECK(Frame.size() >= 6);
    KOLM_FUZZ_CHECK(Frame.size() == std::uint64_t{LengthField(Frame)} + 6);

    if (!ChecksumHolds(Frame)) {
        // The frame fails, with any table (the checksum is checked before any item), and the
        // message being loaded stays as it was. One decode shows both: the tables would only
        // throw the same error again, and an exception is the dearest step of a run.
        TMessageItem Kept;
        Kept.MID = 'K';
        Kept.AddNewDataItem<TReadRegDataItem>().RegOff = 0x17;
        const std::string KeptFrame = Kept.SaveToString();
        bool bFailed = false;
        try {
            Kept.LoadFromString(Frame, nullptr);
        } catch (const EGeneralError&) {
            bFailed = true;
        }
        KOLM_FUZZ_CHECK(bFailed);
        KOLM_FUZZ_CHECK(Kept.SaveToString() == KeptFrame);
        return;
    }

    // Without a table every item is raw: a frame whose checksum holds decodes, and a frame whose
    // items fill the payload exactly encodes back to itself.
    const std::unique_ptr<TMessageItem> Raw = TryDecode(Frame, nullptr);
    KOLM_FUZZ_CHECK(Raw != nullptr);
    KOLM_FUZZ_CHECK(Raw->MID == static_cast<std::uint8_t>(Frame[0]));
    if (ItemBytes(*Raw) == Frame.size() - 6) {
        KOLM_FUZZ_CHECK(Raw->SaveToString() == Frame);
    }

    std::size_t TableCount = 0;
    const TDIDTable* const* Tables = FuzzTables(TableCount);
    for (std::size_t t = 1; t < TableCount; ++t) {
        const std::unique_ptr<TMessageItem> Typed = TryDecode(Frame, Tables[t]);
        if (!Typed) {
            continue;
        }
        // A table only chooses the items' classes: the same items, in the same order.
        KOLM_FUZZ_CHECK(Typed->MID == Raw->MID);
        KOLM_FUZZ_CHECK(Typed->DataItemCount() == Raw->DataItemCount());
        for (std::size_t i = 0; i < Typed->DataItemCount(); ++i) {
            KOLM_FUZZ_CHECK(Typed->DataItem(i).DID() == Raw->DataItem(i).DID());
            CheckItemRoundTrip(Typed->DataItem(i), Tables[t]);
        }
        // The message's own encoding decodes with the same table to the same encoding.
        const std::string Once = Typed->SaveToString();
        const std::unique_ptr<TMessageItem> Again = TryDecode(Once, Tables[t]);
        KOLM_FUZZ_CHECK(Again != nullptr && Again->SaveToString() == Once);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0) {
        return 0;
    }
    const std::string_view Stream(reinterpret_cast<const char*>(Data), Size - 1);
    std::minstd_rand Blocks(Data[Size - 1] + 1u);
    // Block sizes from 1 byte up to a few kilobytes, small ones most often.
    auto NextBlock = [&] {
        return std::size_t{1} + Blocks() % (std::size_t{1} << (Blocks() % 12));
    };

    TByteQueue InStr;
    std::string Cut;   // every frame cut, end to end
    std::string Plain; // the same stream through the std::string cutter
    std::string PlainCut;
    std::size_t Fed = 0;
    while (Fed < Stream.size()) {
        const std::string_view Block = Stream.substr(Fed, NextBlock());
        Fed += Block.size();
        InStr.Append(Block);
        Plain.append(Block);
        while (true) {
            std::string Frame = ExtractRegisteredMessageItemStr(InStr);
            std::string PlainFrame = ExtractRegisteredMessageItemStr(Plain);
            KOLM_FUZZ_CHECK(Frame == PlainFrame);
            if (Frame.empty()) {
                break;
            }
            Cut += Frame;
            PlainCut += PlainFrame;
            CheckFrame(Frame);
        }
        // Every byte fed is either cut or still waiting, and nothing more is cut. The bytes
        // themselves are compared once at the end: comparing them after every block made the
        // run quadratic in the input's length.
        KOLM_FUZZ_CHECK(Cut.size() + InStr.Size() == Fed);
        KOLM_FUZZ_CHECK(InStr.Size() == Plain.size());
        const std::size_t Waiting = InStr.Size();
        KOLM_FUZZ_CHECK(ExtractRegisteredMessageItemStr(InStr).empty());
        KOLM_FUZZ_CHECK(InStr.Size() == Waiting);
    }
    KOLM_FUZZ_CHECK(InStr.View() == Plain);
    KOLM_FUZZ_CHECK(PlainCut == Cut);
    KOLM_FUZZ_CHECK(Cut + std::string(InStr.View()) == Stream);

    // The whole stream at once, through the view cutter, cuts the same frames.
    std::string_view View = Stream;
    std::string ViewCut;
    for (std::string F = ExtractRegisteredMessageItemStr(View); !F.empty();
         F = ExtractRegisteredMessageItemStr(View)) {
        ViewCut += F;
    }
    KOLM_FUZZ_CHECK(ViewCut == Cut && View == InStr.View());
    return 0;
}
