#pragma once
// The data items the tools exchange with the device: reading and writing one device register
// (a command and a reply item for each) and starting and stopping the device's ADC stream.
// Every class sets its DID in its constructor and leaves the other fields zero.

#include <cstdint>
#include <string>
#include <string_view>

#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDevice.h>

// An item about one register.
class TRegDataItem : public TDataItem {
public:
    static constexpr std::string_view KClassName = "TRegDataItem";

    std::uint8_t RegOff = 0;

    TDataItemClass ClassType() const override { return TDataItemClass::Of<TRegDataItem>(); }
};

// An item carrying a register value: payload RegOff then 1 data byte (rds8) or 4 (rds32),
// hence 2 or 5 bytes.
class T2Or5RegDataItem : public TRegDataItem {
public:
    static constexpr std::string_view KClassName = "T2Or5RegDataItem";

    std::uint32_t RegData = 0;
    TRegDataSize RegDataSize = rdsNone;

    // Raises EGeneralError when RegDataSize is neither rds8 nor rds32.
    std::string CalcPayload() const override;
    // 2 to 4 bytes give rds8, 5 or more rds32; fewer than 2 raise EGeneralError.
    void SetPayload(std::string_view NewPayload) override;
    // RegData = Value, RegDataSize = rds8.
    virtual void SetRegData8(std::uint8_t Value);
    // RegData = Value, RegDataSize = rds32.
    virtual void SetRegData32(std::uint32_t Value);

    TDataItemClass ClassType() const override { return TDataItemClass::Of<T2Or5RegDataItem>(); }
};

// Read-register command: payload RegOff.
class TReadRegDataItem : public TRegDataItem {
public:
    static constexpr std::string_view KClassName = "TReadRegDataItem";

    TReadRegDataItem() { fDID = DIDReadReg; }
    TDataItemClass ReplyClass() const override;
    std::string CalcPayload() const override;
    // Raises EGeneralError on an empty payload; bytes after the first are ignored.
    void SetPayload(std::string_view NewPayload) override;

    TDataItemClass ClassType() const override { return TDataItemClass::Of<TReadRegDataItem>(); }
};

class TReadRegReplyDataItem : public T2Or5RegDataItem {
public:
    static constexpr std::string_view KClassName = "TReadRegReplyDataItem";

    TReadRegReplyDataItem() { fDID = DIDReadReg; }
    TDataItemClass ClassType() const override {
        return TDataItemClass::Of<TReadRegReplyDataItem>();
    }
};

class TWriteRegDataItem : public T2Or5RegDataItem {
public:
    static constexpr std::string_view KClassName = "TWriteRegDataItem";

    TWriteRegDataItem() { fDID = DIDWriteReg; }
    TDataItemClass ReplyClass() const override;
    TDataItemClass ClassType() const override { return TDataItemClass::Of<TWriteRegDataItem>(); }
};

class TWriteRegReplyDataItem : public T2Or5RegDataItem {
public:
    static constexpr std::string_view KClassName = "TWriteRegReplyDataItem";

    TWriteRegReplyDataItem() { fDID = DIDWriteReg; }
    TDataItemClass ClassType() const override {
        return TDataItemClass::Of<TWriteRegReplyDataItem>();
    }
};

// ADC stream start: payload StartValue, 32-bit.
class TADCStreamStartDataItem : public TDataItem {
public:
    static constexpr std::string_view KClassName = "TADCStreamStartDataItem";

    std::uint32_t StartValue = 0;

    TADCStreamStartDataItem() { fDID = DIDADCStreamStart; }
    std::string CalcPayload() const override;
    // Fewer than 4 bytes raise EGeneralError; bytes after the fourth are ignored.
    void SetPayload(std::string_view NewPayload) override;
    TDataItemClass ClassType() const override {
        return TDataItemClass::Of<TADCStreamStartDataItem>();
    }
};

// ADC stream stop: empty payload; a payload it is given is ignored.
class TADCStreamStopDataItem : public TDataItem {
public:
    static constexpr std::string_view KClassName = "TADCStreamStopDataItem";

    TADCStreamStopDataItem() { fDID = DIDADCStreamStop; }
    TDataItemClass ClassType() const override {
        return TDataItemClass::Of<TADCStreamStopDataItem>();
    }
};

// Command/reply pairs for DIDReadReg, then DIDWriteReg. Without Tables, the current tables.
void RegisterRegAccessDIDs(TDIDTables& Tables);
void RegisterRegAccessDIDs();
// DIDADCStreamStart, then DIDADCStreamStop, each class as its own reply.
void RegisterADCStreamDIDs(TDIDTables& Tables);
void RegisterADCStreamDIDs();
