// The description beside every capture: NAME.json next to NAME.bin says what the raw samples are
// (rate, channels in interleave order, sample coding, range and its conversion to volts), how the
// run went and the SHA-256 of the file, so that a viewer or a script can read a capture without
// knowing how it was made. Free of Qt, shared by every program that writes or reads captures.
#pragma once

#include <protocol/KolmErrors.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A description that cannot be read; the message is one English sentence for the user.
class EDescriptionError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

inline constexpr std::string_view KDescriptionFormat = "kolm-capture";
inline constexpr int KDescriptionVersion = 1;

// One entry of the range list: its text in the tools' list, the device's code, and how the
// device library codes a sample in it (volts = raw × VoltsPerCount + VoltsOffset).
struct TRangeInfo {
    std::string_view Item;
    std::uint32_t Code;
    double VoltsPerCount;
    double VoltsOffset;
};

// Every range, in the order of the tools' range list (the order of KADCRangeCodes).
const std::array<TRangeInfo, 8>& RangeTable();
// The entry of a range code; nullptr for a code the device does not know.
const TRangeInfo* RangeByCode(std::uint32_t Code);

// Whether a range typed by a user must have its letters as the list has them ("0-10V") or may have
// them in either case ("0-10v").
enum class TLetterCase { Exact, Either };
// The index in RangeTable() of a range typed as the list writes it ("±10V") or with "+-" for the
// "±" few keyboards have ("+-10V"); nullopt when it names none. Each program words its refusal.
std::optional<int> RangeIndexOf(std::string_view Text, TLetterCase Case);

struct TSampleCoding {
    std::string Type = "int16";
    std::string Endian = "little";
    bool bInterleaved = true;
};

struct TRangeCoding {
    std::string Item;
    std::uint32_t Code = 0;
    double VoltsPerCount = 0;
    double VoltsOffset = 0;
};

// The coding of a range from the table; throws EDescriptionError for an unknown code.
TRangeCoding RangeCodingOf(std::uint32_t Code);

struct TCaptureDescription {
    std::string DataFile;     // the capture's file name, without folder
    std::string Host;         // the device the run talked to
    std::string StartedUtc;   // ISO 8601, "2027-02-01T08:05:03Z"
    std::string StartedLocal; // ISO 8601 with the offset, "2027-02-01T09:05:03+01:00"
    double DurationRequestedS = 0;
    double RateRequestedHz = 0;
    double RateHz = 0;         // as the device reported it back
    std::vector<int> Channels; // in the order their samples are interleaved in a scan
    TSampleCoding Sample;
    TRangeCoding Range;
    std::uint64_t Bytes = 0;         // bytes in the capture file
    std::uint64_t Scans = 0;         // whole scans in it
    bool bComplete = false;          // true only when the run ended as planned
    std::vector<std::string> Errors; // the run's error lines
    std::string Sha256;              // of the capture file's bytes, 64 lower-case hex digits
};

// The description as JSON text, keys in a fixed order, ending in a newline.
std::string DescriptionToJson(const TCaptureDescription& Description);
// Reads a description; throws EDescriptionError on anything malformed, on a time that is no
// real date, on a rate the device cannot run at and on a range that is not the device's. Keys it
// does not know are ignored, so that later writers may add some.
TCaptureDescription DescriptionFromJson(std::string_view Text);

// "NAME.bin" (with any folder and " (2)") gives "NAME.json"; a name without ".bin" gets ".json"
// appended.
std::string DescriptionPathFor(std::string_view BinPath);

// The description beside a capture that cannot be read from the disk, or is not a description.
// what() names the file: "Cannot read the description 'NAME.json': Permission denied." or "The
// description 'NAME.json' cannot be used: The description has no "rate_hz".". Path() and
// Reason() let a program put the same in its own words.
class EDescriptionFileError : public EDescriptionError {
public:
    EDescriptionFileError(std::string Path, std::string Reason, bool bUnreadable);
    const std::string& Path() const { return fPath; }
    // The system's reason when the file could not be read, else the sentence of what is wrong
    // with its text.
    const std::string& Reason() const { return fReason; }
    bool Unreadable() const { return bUnreadable; }

private:
    std::string fPath;
    std::string fReason;
    bool bUnreadable;
};

// A small file read whole (a description, a hosts list, a queue): its text, or why it was not
// read. Only a regular file is read, opened without waiting (a FIFO or device under the name
// never holds the program) and never past MaxBytes.
struct TSmallFile {
    bool bMissing = false; // no file of that name
    std::string Refused;   // else why it was not read: "it is a folder, not a file", "it is
                           // larger than 1048576 bytes", or the system's reason; empty: read
    std::string Text;
};
TSmallFile ReadSmallRegularFile(const std::string& Path, std::size_t MaxBytes);

// A description is small: a file larger than this is none.
inline constexpr std::size_t KMaxDescriptionBytes = std::size_t{1} << 20;

// The description beside the capture BinPath (DescriptionPathFor), read and checked as
// DescriptionFromJson does; nullopt when there is no file of that name. Only a regular file of at
// most KMaxDescriptionBytes is read (a folder, FIFO or device is refused at once, never waited
// on); the reason then says which rule refused it. Throws EDescriptionFileError. Every program
// that reads captures reads their descriptions here.
std::optional<TCaptureDescription> ReadDescriptionBeside(const std::string& BinPath);

inline double VoltsOf(const TRangeCoding& Range, std::int16_t Raw) {
    return Raw * Range.VoltsPerCount + Range.VoltsOffset;
}
inline double VoltsOf(const TCaptureDescription& Description, std::int16_t Raw) {
    return VoltsOf(Description.Range, Raw);
}

// "2027-02-01T08:05:03Z" and "2027-02-01T09:05:03+01:00" from broken-down times; the offset is
// local minus UTC in minutes.
std::string IsoUtcText(int Year, int Month, int Day, int Hour, int Minute, int Second);
std::string IsoLocalText(int Year, int Month, int Day, int Hour, int Minute, int Second,
                         int UtcOffsetMinutes);

// Incremental SHA-256 on the system's crypto library. A library that offers none, or fails to
// finish a digest, is an EDescriptionError: a description cannot be written or checked without it.
class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Add(const void* Data, std::size_t Count);
    void Add(std::string_view Data) { Add(Data.data(), Data.size()); }
    // The digest of everything added so far, as 64 lower-case hex digits; adding may go on.
    std::string HexDigest() const;

private:
    struct TState;
    std::unique_ptr<TState> fState;
};
