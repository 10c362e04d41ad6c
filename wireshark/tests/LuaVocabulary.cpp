// Prints the device vocabulary block of kolm.lua from the C++ headers: the port, the length
// limit, the MIDs and DIDs, the register widths, the names of the device's register map and the
// two DID tables as the tools register them. The dissector cannot include the headers, so the tests
// compare its block with this one; after a change to protocol/, paste the output over the block.

#include <cstdio>
#include <string>

#include <client/RegisterMap.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <protocol/KolmDevice.h>

namespace {

void PrintTable(const char* Name, const TDIDTable& Table) {
    std::printf("local %s = {\n", Name);
    for (const TClassDID& Entry : Table.RegisteredDIDs()) {
        // The first entry of a DID wins, as in DetectDIClass.
        if (Table.DetectDIClass(Entry.DID) == Entry.C) {
            std::printf("    [0x%04X] = \"%.*s\",\n", Entry.DID,
                        static_cast<int>(Entry.C.ClassName().size()), Entry.C.ClassName().data());
        }
    }
    std::printf("}\n");
}

} // namespace

int main() {
    TDIDTables Tables;
    RegisterRegAccessDIDs(Tables);
    RegisterADCStreamDIDs(Tables);
    TDIDTables RegAccessOnly;
    RegisterRegAccessDIDs(RegAccessOnly);

    std::printf("-- BEGIN device vocabulary (tests/LuaVocabulary.cpp prints it from protocol/)\n");
    std::printf("local KDevicePort = %u\n", static_cast<unsigned>(KDevicePort));
    std::printf("local KMaxMessagePayload = %u\n", static_cast<unsigned>(KMaxMessagePayload));
    const struct {
        const char* Name;
        std::uint16_t Value;
    } KDIDs[] = {
        {"DIDReadReg", DIDReadReg},
        {"DIDWriteReg", DIDWriteReg},
        {"DIDADCStreamStart", DIDADCStreamStart},
        {"DIDADCStreamStop", DIDADCStreamStop},
        {"DIDADCStreamData", DIDADCStreamData},
        {"DIDDeviceError", DIDDeviceError},
    };
    for (const auto& D : KDIDs) {
        std::printf("local %s = 0x%04X\n", D.Name, D.Value);
    }
    const struct {
        std::uint8_t MID;
        const char* Meaning;
    } KMIDs[] = {
        {MIDConfig, "config"}, {MIDQuery, "query"}, {MIDCommand, "command"},
        {MIDReply, "reply"},   {MIDError, "error"}, {MIDStream, "sample block"},
    };
    std::printf("local KMIDMeanings = {\n");
    for (const auto& M : KMIDs) {
        std::printf("    [0x%02X] = \"%s\",\n", M.MID, M.Meaning);
    }
    std::printf("}\n");
    std::printf("-- ADC stream start flags.\n");
    std::printf("local ADCStartStream = 0x%02X\n", static_cast<unsigned>(ADCStartStream));
    std::printf("local ADCStartScan = 0x%02X\n", static_cast<unsigned>(ADCStartScan));
    std::printf("local ADCStart16Bit = 0x%02X\n", static_cast<unsigned>(ADCStart16Bit));
    std::printf("-- Register data width in bytes by offset 0x00 ... 0xFF; 0: no register there.\n");
    std::printf("local KRegWidths = \"\"\n");
    for (unsigned Row = 0; Row < 256; Row += 64) {
        std::string Line;
        for (unsigned Off = Row; Off < Row + 64; ++Off) {
            TRegDataSizeOrNone Width = RegWidth(static_cast<std::uint8_t>(Off));
            Line += Width == rds8 ? '1' : Width == rds32 ? '4' : '0';
        }
        std::printf("    .. \"%s\"\n", Line.c_str());
    }
    std::printf("-- Register names of the device's map (client/maps/kolm-device.yaml).\n");
    std::printf("local KRegNames = {\n");
    for (const TRegEntry& E : TRegisterMap::Device().Entries()) {
        if (!E.Name.empty()) {
            std::printf("    [0x%02X] = \"%s\",\n", static_cast<unsigned>(E.Offset),
                        E.Name.c_str());
        }
    }
    std::printf("}\n");
    std::printf(
        "-- The class that decodes an item, by DID: items to the device (commands) and from\n"
        "-- it (replies). A DID in neither table is a TRawDataItem.\n");
    PrintTable("KToDeviceClasses", Tables.MOSI);
    PrintTable("KFromDeviceClasses", Tables.MISO);
    std::printf("-- What a tool registering only the register access items knows (Pokebench).\n");
    PrintTable("KRegAccessToDevice", RegAccessOnly.MOSI);
    PrintTable("KRegAccessFromDevice", RegAccessOnly.MISO);
    std::printf("-- END device vocabulary\n");
    return 0;
}
