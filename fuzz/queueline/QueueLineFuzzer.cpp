// A queue text as a user may type or paste it (Pokebench's queue box, a file for kolmctl run),
// through the queue's line parser and the message builder: either a clear error, or one message
// whose items are exactly the parsed commands, which the device's tables decode back to the same
// commands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <convert/KolmConvert.h>
#include <fuzz/FuzzChecks.h>
#include <queue/QueueParser.h>

namespace {

// A command's own queue line parses back to the command (the data cut to the register's width).
void CheckLineRoundTrip(const TQueueCommand& Command) {
    const TRegDataSizeOrNone Width = RegWidth(Command.RegOff);
    const std::string Line = Command.bWrite ? WriteQueueLine(Command.RegOff, Command.RegData)
                                            : ReadQueueLine(Command.RegOff);
    if (Line.empty()) {
        KOLM_FUZZ_CHECK(Command.bWrite && Width == rdsNone);
        return;
    }
    TQueueCommand Again;
    KOLM_FUZZ_CHECK(ParseQueueLine(Line, Again));
    KOLM_FUZZ_CHECK(Again.bWrite == Command.bWrite && Again.RegOff == Command.RegOff);
    if (Command.bWrite) {
        const std::uint32_t Data = Width == rds8 ? Command.RegData & 0xFF : Command.RegData;
        KOLM_FUZZ_CHECK(Again.RegData == Data);
    }
}

void CheckMessage(const std::string& Frame, const std::vector<TQueueCommand>& Commands) {
    const TDIDTable& Table = FuzzTableSets().RegAccess.MOSI;
    const std::unique_ptr<TMessageItem> Msg = TMessageItem::CreateFromString(Frame, Table);
    KOLM_FUZZ_CHECK(Msg->SaveToString() == Frame);
    KOLM_FUZZ_CHECK(Msg->DataItemCount() == Commands.size());
    const std::uint8_t LastMID = Commands.empty() || !Commands.back().bWrite ? MIDQuery : MIDConfig;
    KOLM_FUZZ_CHECK(Msg->MID == LastMID);
    for (std::size_t i = 0; i < Commands.size(); ++i) {
        const TQueueCommand& C = Commands[i];
        if (!C.bWrite) {
            const auto* Read = dynamic_cast<const TReadRegDataItem*>(&Msg->DataItem(i));
            KOLM_FUZZ_CHECK(Read != nullptr && Read->RegOff == C.RegOff);
            continue;
        }
        const auto* Write = dynamic_cast<const TWriteRegDataItem*>(&Msg->DataItem(i));
        KOLM_FUZZ_CHECK(Write != nullptr && Write->RegOff == C.RegOff);
        KOLM_FUZZ_CHECK(Write->RegDataSize == RegWidth(C.RegOff));
        const std::uint32_t Data = Write->RegDataSize == rds8 ? C.RegData & 0xFF : C.RegData;
        KOLM_FUZZ_CHECK(Write->RegData == Data);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    std::vector<TQueueCommand> Commands;
    bool bParsed = true;
    try {
        Commands = ParseQueueText(Text);
    } catch (const EConvertError&) {
        bParsed = false;
    }
    for (const TQueueCommand& C : Commands) {
        CheckLineRoundTrip(C);
    }

    std::string Frame;
    bool bBuilt = true;
    try {
        Frame = QueueMessageBytes(Text);
    } catch (const EConvertError&) {
        KOLM_FUZZ_CHECK(!bParsed);
        bBuilt = false;
    } catch (const EGeneralError&) {
        // Only a write to an offset without a register has no message.
        KOLM_FUZZ_CHECK(bParsed);
        bool bNoRegister = false;
        for (const TQueueCommand& C : Commands) {
            bNoRegister = bNoRegister || (C.bWrite && RegWidth(C.RegOff) == rdsNone);
        }
        KOLM_FUZZ_CHECK(bNoRegister);
        bBuilt = false;
    }
    if (bBuilt) {
        KOLM_FUZZ_CHECK(bParsed);
        CheckMessage(Frame, Commands);
    }
    return 0;
}
