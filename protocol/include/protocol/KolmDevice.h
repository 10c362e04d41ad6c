#pragma once
// The device's vocabulary, written once: its TCP port, the message and data item identifiers,
// the register map, the ADC range codes and stream start flags, and the little-endian integers
// of the wire. Header only and free of the message classes, so that code which speaks to the
// device on its own (the stand-in device library) shares these numbers without the protocol
// library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The device listens on this TCP port.
inline constexpr std::uint16_t KDevicePort = 18767;

// --- Message identifiers (MID) ------------------------------------------------------------------
// The device answers a command message of any MID; these are the ones in use.
inline constexpr std::uint8_t MIDConfig = 'C';
inline constexpr std::uint8_t MIDQuery = 'Q';
inline constexpr std::uint8_t MIDCommand = 'M';
// What the device sends: replies, error lines and ADC sample blocks.
inline constexpr std::uint8_t MIDReply = 'R';
inline constexpr std::uint8_t MIDError = 'E';
inline constexpr std::uint8_t MIDStream = 'S';

// --- Data item identifiers (DID) ----------------------------------------------------------------
inline constexpr std::uint16_t DIDReadReg = 0x0101;
inline constexpr std::uint16_t DIDWriteReg = 0x0105;
inline constexpr std::uint16_t DIDADCStreamStart = 0x1101;
inline constexpr std::uint16_t DIDADCStreamStop = 0x1102;
// In an "S" message: 16-bit little-endian samples, the channels of a scan interleaved.
inline constexpr std::uint16_t DIDADCStreamData = 0x1103;
// In an "E" message: one line of ASCII text.
inline constexpr std::uint16_t DIDDeviceError = 0x0E01;

// --- Register map -------------------------------------------------------------------------------
// Width of a register's data; rdsNone until a size is first chosen.
enum TRegDataSizeOrNone : std::uint8_t { rdsNone = 0, rds8 = 1, rds32 = 2 };
// rds8 ... rds32; a field of this type still holds rdsNone until it is first set.
using TRegDataSize = TRegDataSizeOrNone;

// Offsets 0x00-0x17 hold 8-bit registers, 0x18-0xDC 32-bit registers at multiples of 4; there is
// no register anywhere else.
constexpr TRegDataSizeOrNone RegWidth(std::uint8_t RegOff) {
    if (RegOff < 0x18) {
        return rds8;
    }
    if (RegOff > 0xDC || RegOff % 4 != 0) {
        return rdsNone;
    }
    return rds32;
}

inline constexpr std::uint8_t RegOffPortADir = 0x48;   // bit k = 1: port bit k is an input
inline constexpr std::uint8_t RegOffPortALevel = 0x4C; // levels of port A
inline constexpr std::uint8_t RegOffADCRate = 0xC0;    // scans per second (whole hertz)
inline constexpr std::uint8_t RegOffADCRange = 0xC4;   // range code, stored as written
inline constexpr std::uint8_t RegOffADCScan = 0xC8;    // bits 0-7 first channel, 8-15 last
inline constexpr std::uint8_t RegOffADCControl = 0xCC; // write bit 0: reset the ADC; reads 0

// --- ADC ----------------------------------------------------------------------------------------
inline constexpr unsigned KADCChannelCount = 16;
inline constexpr std::uint32_t KADCMaxRate = 200000; // scans per second

// Range codes, in the order of the tools' range list: "±10V", "±5V", "±2V", "±1V", "0-10V",
// "0-5V", "0-2V", "0-1V".
inline constexpr std::array<std::uint32_t, 8> KADCRangeCodes = {
    0x3031E142, 0x3530E142, 0x3230E142, 0x3130E142, // ±10 V, ±5 V, ±2 V, ±1 V
    0x30313055, 0x35303055, 0x32303055, 0x31303055, // 0-10 V, 0-5 V, 0-2 V, 0-1 V
};

// Bits of the ADC stream start item's StartValue.
inline constexpr std::uint32_t ADCStartStream = 0x01; // send sample blocks on this connection
inline constexpr std::uint32_t ADCStartScan = 0x04;   // scan first..last channel, else first only
inline constexpr std::uint32_t ADCStart16Bit = 0x10;  // 16-bit samples (the only format)
inline constexpr std::uint32_t ADCStartKnownBits = ADCStartStream | ADCStartScan | ADCStart16Bit;

// --- Wire integers ------------------------------------------------------------------------------
// Every multi-byte integer in a frame is little-endian and unpadded. The readers expect
// Offset + sizeof(T) <= S.size(); callers check lengths before they read.

template <class T> T ReadLE(std::string_view S, std::size_t Offset) {
    T Value = 0;
    for (std::size_t i = 0; i < sizeof Value; ++i) {
        Value |=
            static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(S[Offset + i])) << (8 * i));
    }
    return Value;
}

inline std::uint16_t ReadU16(std::string_view S, std::size_t Offset) {
    return ReadLE<std::uint16_t>(S, Offset);
}

inline std::uint32_t ReadU32(std::string_view S, std::size_t Offset) {
    return ReadLE<std::uint32_t>(S, Offset);
}

inline void AppendU16(std::string& S, std::uint16_t Value) {
    S.push_back(static_cast<char>(Value & 0xFF));
    S.push_back(static_cast<char>(Value >> 8));
}

inline void AppendU32(std::string& S, std::uint32_t Value) {
    for (int i = 0; i < 4; ++i) {
        S.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
    }
}

// --- Frame layout -------------------------------------------------------------------------------
// Message frame: MID(1) L(4) payload(L) checksum(1); the checksum makes all L + 6 bytes sum to 0.
// Data item frame: DID(2) N(2) payload(N).
inline constexpr std::size_t KMessageHeaderSize = 5;  // MID + L
inline constexpr std::size_t KMessageOverhead = 6;    // MID + L + checksum
inline constexpr std::size_t KDataItemHeaderSize = 4; // DID + N
inline constexpr std::size_t KMaxDataItemPayload = 0xFFFF;
// The device refuses a message announcing a longer payload, and so does the device library.
inline constexpr std::uint32_t KMaxMessagePayload = 1u << 20;

// The payload length L that the message frame at the front of S announces, as soon as its header
// is in; nothing before. A receiver checks it against its own limit before it waits for the rest.
inline std::optional<std::uint32_t> AnnouncedMessagePayload(std::string_view S) {
    if (S.size() < KMessageHeaderSize) {
        return std::nullopt;
    }
    return ReadU32(S, 1);
}
