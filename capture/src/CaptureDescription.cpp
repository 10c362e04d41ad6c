/*
 * Turns a capture's description into JSON and back, and refuses text whose fields are malformed or
 * contradict each other. ReadDescriptionBeside derives the description's path from the capture's,
 * reads that file within a size limit and hands the text to DescriptionFromJson, which stops at
 * the first failed check. A refusal travels as an EDescriptionError holding a sentence for the
 * user, and the file's path is added on the way out. Both directions rest on one constant range
 * table: it supplies a range's volts, and what is read must agree with it. The file also supplies
 * the ISO time texts and the running SHA-256.
 */
#include <capture/CaptureDescription.h>

#include <protocol/KolmDevice.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using TJson = nlohmann::ordered_json;

// How the device library codes a sample (varnkolm/README.md, "Sample coding"): always a signed
// 16-bit count. In a bipolar range ±V the count is two's complement around 0 V, one count being
// V/32768. In a unipolar range 0…V the 65,536 counts span the range from -32768 at 0 V, one count
// being V/65536, so the count 0 is V/2.
constexpr TRangeInfo Bipolar(std::string_view Item, std::uint32_t Code, double FullScale) {
    // For ±10 V one count is 10/32768, about 0.000305 V, so count -32768 is -10 V and 32767 is
    // just under +10 V.
    return {Item, Code, FullScale / 32768.0, 0.0};
}
constexpr TRangeInfo Unipolar(std::string_view Item, std::uint32_t Code, double FullScale) {
    // Volts are count times step plus offset. For 0-10V the step is 10/65536 and the offset 5 V,
    // so count -32768 gives -5 + 5 = 0 V and 32767 just under 10 V.
    return {Item, Code, FullScale / 65536.0, FullScale / 2.0};
}

// The position of a row is the index RangeIndexOf returns, so reordering rows changes what such an
// index means. RangeByCode hands out pointers into this table, which stay valid for the whole
// program.
constexpr std::array<TRangeInfo, 8> KRangeTable = {
    Bipolar("\u00B110V", KADCRangeCodes[0], 10.0), Bipolar("\u00B15V", KADCRangeCodes[1], 5.0),
    Bipolar("\u00B12V", KADCRangeCodes[2], 2.0),   Bipolar("\u00B11V", KADCRangeCodes[3], 1.0),
    Unipolar("0-10V", KADCRangeCodes[4], 10.0),    Unipolar("0-5V", KADCRangeCodes[5], 5.0),
    Unipolar("0-2V", KADCRangeCodes[6], 2.0),      Unipolar("0-1V", KADCRangeCodes[7], 1.0),
};

// Zero padding to 8 digits matters: ReadRange takes exactly 10 characters, so code 1 must go out
// as 0x00000001.
std::string CodeText(std::uint32_t Code) {
    char Text[16];
    std::snprintf(Text, sizeof Text, "0x%08X", Code);
    return Text;
}

bool IsHexDigit(char C) {
    return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
}

bool IsDigit(char C) {
    return C >= '0' && C <= '9';
}

// "YYYY-MM-DDThh:mm:ss", optionally with a fraction of a second, naming a second that exists on
// the calendar (the C library's calendar: a date that gmtime gives back unchanged); the rest is
// returned in Tail.
bool IsIsoDateTime(std::string_view Text, std::string_view& Tail) {
    // In the shape a 'd' stands for a digit and every other character for itself. The length is
    // tested first, so the loop cannot index past the end of Text.
    static constexpr std::string_view KShape = "dddd-dd-ddTdd:dd:dd";
    if (Text.size() < KShape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < KShape.size(); ++i) {
        if (KShape[i] == 'd' ? !IsDigit(Text[i]) : Text[i] != KShape[i]) {
            return false;
        }
    }
    // Converts without checking, which is sound only because the loop above has already proved
    // these positions to be digits.
    const auto Field = [&](std::size_t At, std::size_t Digits) {
        int Value = 0;
        for (std::size_t i = At; i < At + Digits; ++i) {
            Value = Value * 10 + (Text[i] - '0');
        }
        return Value;
    };
    std::tm Time{};
    Time.tm_year = Field(0, 4) - 1900;
    Time.tm_mon = Field(5, 2) - 1;
    Time.tm_mday = Field(8, 2);
    Time.tm_hour = Field(11, 2);
    Time.tm_min = Field(14, 2);
    Time.tm_sec = Field(17, 2);
    // timegm normalises its argument in place, so the typed fields are copied before the call.
    // 2027-02-30 comes back as 2 March, which differs from the copy and is refused; so is a second
    // of 60.
    const std::tm Typed = Time;
    std::tm Back{};
    const std::time_t Seconds = ::timegm(&Time);
    if (::gmtime_r(&Seconds, &Back) == nullptr || Back.tm_year != Typed.tm_year ||
        Back.tm_mon != Typed.tm_mon || Back.tm_mday != Typed.tm_mday ||
        Back.tm_hour != Typed.tm_hour || Back.tm_min != Typed.tm_min ||
        Back.tm_sec != Typed.tm_sec) {
        return false;
    }
    // Tail is a view into the caller's text and lives no longer than it. For "...:03.25Z" the
    // fraction is skipped and "Z" is left; a dot without a digit after it is refused.
    Tail = Text.substr(KShape.size());
    if (!Tail.empty() && Tail.front() == '.') {
        std::size_t n = 1;
        while (n < Tail.size() && IsDigit(Tail[n])) {
            ++n;
        }
        if (n == 1) {
            return false;
        }
        Tail.remove_prefix(n);
    }
    return true;
}

// "Z" or "+hh:mm"/"-hh:mm" with an offset a clock on Earth uses (at most 14 hours).
bool IsUtcOffset(std::string_view Tail) {
    if (Tail == "Z") {
        return true;
    }
    if (Tail.size() != 6 || (Tail[0] != '+' && Tail[0] != '-') || !IsDigit(Tail[1]) ||
        !IsDigit(Tail[2]) || Tail[3] != ':' || !IsDigit(Tail[4]) || !IsDigit(Tail[5])) {
        return false;
    }
    const int Hours = (Tail[1] - '0') * 10 + (Tail[2] - '0');
    const int Minutes = (Tail[4] - '0') * 10 + (Tail[5] - '0');
    // The sign plays no part in the limit: +14:00 and -14:00 both give 840 minutes and pass, while
    // +14:01 gives 841 and fails. +13:60 fails on its minutes.
    return Minutes < 60 && Hours * 60 + Minutes <= 14 * 60;
}

// A value from the description as it may appear in a sentence: JSON text, ASCII only, so no line
// break or stray byte gets in, and cut short.
std::string Shown(const TJson& Value) {
    constexpr std::size_t KMaxShown = 40;
    // The -1 keeps the text on one line, true escapes whatever is not ASCII, and the replace
    // handler prevents a throw over invalid UTF-8 while a refusal is being worded. Being ASCII,
    // the text can be cut at any byte without splitting a character.
    std::string Text = Value.dump(-1, ' ', true, TJson::error_handler_t::replace);
    if (Text.size() > KMaxShown) {
        Text.resize(KMaxShown - 3);
        Text += "...";
    }
    return Text;
}

// Because this never returns, callers need no fallback after it: TReader::Key can dereference its
// result right after the test.
[[noreturn]] void Refuse(const std::string& Sentence) {
    throw EDescriptionError(Sentence);
}

// Reads the keys of one JSON object; Prefix names the object in the sentences ("range.").
class TReader {
public:
    TReader(const TJson& Object, std::string Prefix)
        : fObject(Object), fPrefix(std::move(Prefix)) {}

    // The typed readers below all fetch through here, so a missing key is reported as missing
    // before its type is looked at. Keys are found by name; their order in the file does not
    // matter, and unknown ones are ignored.
    const TJson& Key(const char* Name) const {
        const auto Found = fObject.find(Name);
        if (Found == fObject.end()) {
            Refuse("The description has no \"" + fPrefix + Name + "\".");
        }
        return *Found;
    }
    [[noreturn]] void Bad(const char* Name, const std::string& What) const {
        Refuse("The description's \"" + fPrefix + Name + "\" " + What + ".");
    }
    std::string String(const char* Name) const {
        const TJson& Value = Key(Name);
        if (!Value.is_string()) {
            Bad(Name, "is not text");
        }
        return Value.get<std::string>();
    }
    double Number(const char* Name) const {
        const TJson& Value = Key(Name);
        // Whole numbers pass as well, so 1000 and 1000.0 read the same.
        if (!Value.is_number() || !std::isfinite(Value.get<double>())) {
            Bad(Name, "is not a number");
        }
        return Value.get<double>();
    }
    double PositiveNumber(const char* Name) const {
        const double Value = Number(Name);
        if (!(Value > 0)) {
            Bad(Name, "is not a positive number");
        }
        return Value;
    }
    // A rate the device can run at: whole hertz from 1 up to its fastest, as it reports them back
    // (a fraction is let through, as a device may run near the whole number asked for).
    double DeviceRate(const char* Name) const {
        const double Value = Number(Name);
        if (!(Value >= 1 && Value <= KADCMaxRate)) {
            Bad(Name, "is " + Shown(Key(Name)) + ", not a rate the device runs at (1 to " +
                          std::to_string(KADCMaxRate) + " Hz)");
        }
        return Value;
    }
    std::uint64_t Count(const char* Name) const {
        const TJson& Value = Key(Name);
        // True only for what the parser stored as an unsigned integer, so -1, 5.0 and 1e3 are
        // refused, as is an integer too big for 64 bits, which the parser keeps as a double.
        if (!Value.is_number_unsigned()) {
            Bad(Name, "is not a whole number of at least 0");
        }
        return Value.get<std::uint64_t>();
    }
    bool Flag(const char* Name) const {
        const TJson& Value = Key(Name);
        if (!Value.is_boolean()) {
            Bad(Name, "is not true or false");
        }
        return Value.get<bool>();
    }
    const TJson& List(const char* Name) const {
        const TJson& Value = Key(Name);
        if (!Value.is_array()) {
            Bad(Name, "is not a list");
        }
        return Value;
    }
    TReader Object(const char* Name) const {
        const TJson& Value = Key(Name);
        if (!Value.is_object()) {
            Bad(Name, "is not an object");
        }
        // The prefix grows with the nesting: a reader for "range" carries "range.", so a fault in
        // its code is reported as "range.code".
        return TReader(Value, fPrefix + Name + ".");
    }

private:
    // Held by reference, so the parsed document must outlive each reader made from it, nested ones
    // included.
    const TJson& fObject;
    std::string fPrefix;
};

std::vector<int> ReadChannels(const TReader& Top) {
    std::vector<int> Channels;
    std::set<int> Seen;
    for (const TJson& Item : Top.List("channels")) {
        // The bounds are tested on 64 bits before the value is narrowed to int; otherwise
        // 4294967296 could turn into channel 0.
        if (!Item.is_number_integer() || Item.get<std::int64_t>() < 0 ||
            Item.get<std::int64_t>() >= static_cast<std::int64_t>(KADCChannelCount)) {
            Top.Bad("channels", "holds " + Shown(Item) + ", not a channel number from 0 to " +
                                    std::to_string(KADCChannelCount - 1));
        }
        const int Channel = Item.get<int>();
        // The set serves only to find repeats; the vector keeps the channels in the order the file
        // lists them.
        if (!Seen.insert(Channel).second) {
            Top.Bad("channels", "names channel " + std::to_string(Channel) + " twice");
        }
        Channels.push_back(Channel);
    }
    // The list must not be empty, because DescriptionFromJson divides by the size of a scan, which
    // would then be 0.
    if (Channels.empty()) {
        Top.Bad("channels", "is empty");
    }
    return Channels;
}

TSampleCoding ReadSample(const TReader& Top) {
    const TReader Sample = Top.Object("sample");
    TSampleCoding Coding;
    Coding.Type = Sample.String("type");
    Coding.Endian = Sample.String("endian");
    Coding.bInterleaved = Sample.Flag("interleaved");
    // A default-constructed coding holds the one form that is accepted. The sentences below spell
    // out its values, so they must change together with the defaults.
    const TSampleCoding Known;
    if (Coding.Type != Known.Type) {
        Sample.Bad("type", "is " + Shown(Coding.Type) + "; only \"int16\" samples can be read");
    }
    if (Coding.Endian != Known.Endian) {
        Sample.Bad("endian",
                   "is " + Shown(Coding.Endian) + "; only \"little\" samples can be read");
    }
    if (!Coding.bInterleaved) {
        Sample.Bad("interleaved", "is false; only interleaved scans can be read");
    }
    return Coding;
}

TRangeCoding ReadRange(const TReader& Top) {
    const TReader Range = Top.Object("range");
    TRangeCoding Coding;
    Coding.Item = Range.String("item");
    const std::string Code = Range.String("code");
    // The length is tested first, so that the characters looked at exist. With exactly 8 hex
    // digits after the prefix, strtoul below cannot stop early or exceed 32 bits.
    if (Code.size() != 10 || Code[0] != '0' || (Code[1] != 'x' && Code[1] != 'X') ||
        !std::all_of(Code.begin() + 2, Code.end(), IsHexDigit)) {
        Range.Bad("code", "is " + Shown(Code) + ", not 0x and 8 hex digits");
    }
    Coding.Code = static_cast<std::uint32_t>(std::strtoul(Code.c_str() + 2, nullptr, 16));
    Coding.VoltsPerCount = Range.PositiveNumber("volts_per_count");
    Coding.VoltsOffset = Range.Number("volts_offset");
    return Coding;
}

// The range must be one of the device's, coded as the device library codes it: a viewer draws
// volts from these numbers.
void CheckRangeOfDevice(const TRangeCoding& Range) {
    const auto Found = std::find_if(KRangeTable.begin(), KRangeTable.end(),
                                    [&](const TRangeInfo& R) { return R.Code == Range.Code; });
    if (Found == KRangeTable.end()) {
        Refuse("The description's \"range.code\" " + CodeText(Range.Code) +
               " is not one of the device's ranges.");
    }
    // The tolerance is relative, a billionth of the larger value. A ±10 V step rounded to
    // 0.000305176 is off by about 7 parts in ten million and is refused. An offset of 0 matches
    // only 0.
    const auto Near = [](double A, double B) {
        return std::fabs(A - B) <= 1e-9 * std::max(std::fabs(A), std::fabs(B));
    };
    if (Range.Item != Found->Item || !Near(Range.VoltsPerCount, Found->VoltsPerCount) ||
        !Near(Range.VoltsOffset, Found->VoltsOffset)) {
        Refuse("The description's \"range\" is not the device's range " + std::string(Found->Item) +
               " with code " + CodeText(Range.Code) + ".");
    }
}

} // namespace

const std::array<TRangeInfo, 8>& RangeTable() {
    return KRangeTable;
}

// Returns null for an unknown code. The caller does not own the row and must not free it.
const TRangeInfo* RangeByCode(std::uint32_t Code) {
    const auto Found = std::find_if(KRangeTable.begin(), KRangeTable.end(),
                                    [Code](const TRangeInfo& Range) { return Range.Code == Code; });
    return Found == KRangeTable.end() ? nullptr : &*Found;
}

// Gives a capture the coding that CheckRangeOfDevice later accepts, since both come from the same
// row. An unknown code throws.
TRangeCoding RangeCodingOf(std::uint32_t Code) {
    const TRangeInfo* Range = RangeByCode(Code);
    if (Range == nullptr) {
        Refuse("The range code " + CodeText(Code) + " is not one of the device's ranges.");
    }
    return {std::string(Range->Item), Range->Code, Range->VoltsPerCount, Range->VoltsOffset};
}

std::string DescriptionToJson(const TCaptureDescription& D) {
    // The ordered JSON type keeps keys as inserted, so the order of these lines is the order in
    // the file. Values are not checked here: what DescriptionFromJson would refuse is still
    // written.
    TJson Json;
    Json["format"] = KDescriptionFormat;
    Json["version"] = KDescriptionVersion;
    Json["data_file"] = D.DataFile;
    Json["host"] = D.Host;
    Json["started_utc"] = D.StartedUtc;
    Json["started_local"] = D.StartedLocal;
    Json["duration_requested_s"] = D.DurationRequestedS;
    Json["rate_requested_hz"] = D.RateRequestedHz;
    Json["rate_hz"] = D.RateHz;
    Json["channels"] = D.Channels;
    // A braced list made up of pairs that each begin with a string becomes a JSON object rather
    // than an array.
    Json["sample"] = {{"type", D.Sample.Type},
                      {"endian", D.Sample.Endian},
                      {"interleaved", D.Sample.bInterleaved}};
    Json["range"] = {{"item", D.Range.Item},
                     {"code", CodeText(D.Range.Code)},
                     {"volts_per_count", D.Range.VoltsPerCount},
                     {"volts_offset", D.Range.VoltsOffset}};
    Json["bytes"] = D.Bytes;
    Json["scans"] = D.Scans;
    Json["complete"] = D.bComplete;
    Json["errors"] = D.Errors;
    Json["sha256"] = D.Sha256;
    // Error lines may hold bytes from the device that are not UTF-8; they are replaced rather
    // than failing the description.
    return Json.dump(2, ' ', false, TJson::error_handler_t::replace) + "\n";
}

TCaptureDescription DescriptionFromJson(std::string_view Text) {
    TJson Json;
    try {
        Json = TJson::parse(Text.begin(), Text.end());
    } catch (const TJson::parse_error& Error) {
        Refuse("The description is not JSON (syntax error at byte " + std::to_string(Error.byte) +
               ").");
    } catch (const TJson::out_of_range&) {
        // The only range error of the parser: a number beyond what a double holds.
        Refuse("The description holds a number too large to read.");
    }
    if (!Json.is_object()) {
        Refuse("The description is not a JSON object.");
    }
    const TReader Top(Json, "");
    // Format and version come before the other keys, so a file of another kind or version is
    // refused as such and not for some key it happens to lack.
    const std::string Format = Top.String("format");
    if (Format != KDescriptionFormat) {
        Top.Bad("format", "is " + Shown(Format) + ", not \"kolm-capture\"");
    }
    const std::uint64_t Version = Top.Count("version");
    if (Version != KDescriptionVersion) {
        Refuse("The description is version " + std::to_string(Version) +
               "; this program reads version " + std::to_string(KDescriptionVersion) + ".");
    }

    TCaptureDescription D;
    D.DataFile = Top.String("data_file");
    // Only a bare name passes: "../run.bin" and "a/run.bin" are refused for their slash, so the
    // name cannot point to another folder.
    if (D.DataFile.empty() || D.DataFile.find('/') != std::string::npos || D.DataFile == "." ||
        D.DataFile == "..") {
        Top.Bad("data_file", "is not the name of a file beside the description");
    }
    D.Host = Top.String("host");
    D.StartedUtc = Top.String("started_utc");
    std::string_view Tail;
    // Only "Z" will do here; "+00:00" is refused although it means the same. The local time below
    // may carry an offset, "Z" or nothing.
    if (!IsIsoDateTime(D.StartedUtc, Tail) || Tail != "Z") {
        Top.Bad("started_utc", "is not a UTC time like 2027-02-01T08:05:03Z");
    }
    D.StartedLocal = Top.String("started_local");
    if (!IsIsoDateTime(D.StartedLocal, Tail) || !(Tail.empty() || IsUtcOffset(Tail))) {
        Top.Bad("started_local", "is not a local time like 2027-02-01T09:05:03+01:00");
    }
    D.DurationRequestedS = Top.Number("duration_requested_s");
    if (D.DurationRequestedS < 0) {
        Top.Bad("duration_requested_s", "is negative");
    }
    D.RateRequestedHz = Top.DeviceRate("rate_requested_hz");
    D.RateHz = Top.DeviceRate("rate_hz");
    D.Channels = ReadChannels(Top);
    D.Sample = ReadSample(Top);
    D.Range = ReadRange(Top);
    CheckRangeOfDevice(D.Range);
    D.Bytes = Top.Count("bytes");
    D.Scans = Top.Count("scans");
    // A sample takes 2 bytes, so 3 channels make a scan of 6. With 6005 bytes the scans must be
    // 1000: the division drops the 5 bytes of an unfinished scan, so a capture that ends inside a
    // scan can still be described.
    const std::uint64_t ScanBytes = 2 * D.Channels.size();
    if (D.Scans != D.Bytes / ScanBytes) {
        Refuse("The description's \"scans\" (" + std::to_string(D.Scans) +
               ") does not match its \"bytes\" (" + std::to_string(D.Bytes) + ") for " +
               std::to_string(D.Channels.size()) + " channels.");
    }
    D.bComplete = Top.Flag("complete");
    for (const TJson& Line : Top.List("errors")) {
        if (!Line.is_string()) {
            Top.Bad("errors", "holds " + std::string(Line.type_name()) + ", not a line of text");
        }
        D.Errors.push_back(Line.get<std::string>());
    }
    D.Sha256 = Top.String("sha256");
    if (D.Sha256.size() != 64 || !std::all_of(D.Sha256.begin(), D.Sha256.end(), IsHexDigit)) {
        Top.Bad("sha256", "is not 64 hex digits");
    }
    // Lower case is the form TSha256::HexDigest produces, so the two can be compared as plain
    // text.
    std::transform(D.Sha256.begin(), D.Sha256.end(), D.Sha256.begin(), [](char C) {
        return C >= 'A' && C <= 'F' ? static_cast<char>(C - 'A' + 'a') : C;
    });
    return D;
}

// "run.bin" gives "run.json", while a name without that exact ending keeps all of it: "run.dat"
// gives "run.dat.json" and "RUN.BIN" gives "RUN.BIN.json".
std::string DescriptionPathFor(std::string_view BinPath) {
    constexpr std::string_view KBin = ".bin";
    std::string Path(BinPath);
    if (BinPath.size() >= KBin.size() && BinPath.substr(BinPath.size() - KBin.size()) == KBin) {
        Path.resize(Path.size() - KBin.size());
    }
    return Path + ".json";
}

// The base is initialised before the members, so its text is built while Path and Reason are still
// whole; only then are they moved. The unreadable form adds the full stop itself, as those reasons
// have none; the other reason is a sentence that brings its own.
EDescriptionFileError::EDescriptionFileError(std::string Path, std::string Reason, bool bUnreadable)
    : EDescriptionError(bUnreadable ? "Cannot read the description '" + Path + "': " + Reason + "."
                                    : "The description '" + Path + "' cannot be used: " + Reason),
      fPath(std::move(Path)), fReason(std::move(Reason)), bUnreadable(bUnreadable) {}

namespace {

// Why a path is no description file, or empty when it is a regular file.
std::string NotARegularFile(mode_t Mode) {
    if (S_ISREG(Mode)) {
        return {};
    }
    if (S_ISDIR(Mode)) {
        return "it is a folder, not a file";
    }
    if (S_ISFIFO(Mode)) {
        return "it is a FIFO, not a regular file";
    }
    if (S_ISCHR(Mode) || S_ISBLK(Mode)) {
        return "it is a device, not a regular file";
    }
    return "it is not a regular file";
}

} // namespace

// Reports trouble with the file in the result instead of throwing: Refused is empty exactly when
// Text holds the whole file.
TSmallFile ReadSmallRegularFile(const std::string& Path, std::size_t MaxBytes) {
    TSmallFile File;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is then checked on the open descriptor,
    // so the file checked is the file read.
    const int hFile = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (hFile < 0) {
        // A missing file sets Refused too, so a caller that treats it differently must test
        // bMissing first.
        File.bMissing = errno == ENOENT;
        File.Refused = std::strerror(errno);
        return File;
    }
    struct TCloser {
        int hFile;
        ~TCloser() { ::close(hFile); }
    } Closer{hFile};
    struct stat St {};
    if (::fstat(hFile, &St) != 0) {
        File.Refused = std::strerror(errno);
        return File;
    }
    File.Refused = NotARegularFile(St.st_mode);
    if (!File.Refused.empty()) {
        return File;
    }
    const std::string TooLarge =
        "it is larger than " + std::to_string(MaxBytes) + " bytes, the most such a file holds";
    if (static_cast<std::uint64_t>(St.st_size) > MaxBytes) {
        File.Refused = TooLarge;
        return File;
    }
    // The size is read again as the file is read: it may grow meanwhile.
    File.Text.resize(static_cast<std::size_t>(St.st_size) + 1);
    // The buffer is one byte longer than the size reported. A 100-byte file fills 100 of 101, and
    // the next read has room to return 0 for the end without growing the buffer.
    std::size_t Got = 0;
    for (;;) {
        // A read with no room left would return 0 and look like the end, so a full buffer grows
        // first. It doubles up to MaxBytes + 1; once that extra byte is filled, the file is over
        // the limit.
        if (Got == File.Text.size()) {
            if (Got > MaxBytes) {
                File.Text.clear();
                File.Refused = TooLarge;
                return File;
            }
            File.Text.resize(std::min(MaxBytes + 1, 2 * Got));
        }
        const ssize_t N = ::read(hFile, File.Text.data() + Got, File.Text.size() - Got);
        // A signal interrupted the read before any byte arrived, so it is simply repeated.
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N < 0) {
            File.Text.clear();
            File.Refused = std::strerror(errno);
            return File;
        }
        if (N == 0) {
            break;
        }
        Got += static_cast<std::size_t>(N);
    }
    File.Text.resize(Got);
    return File;
}

std::optional<TCaptureDescription> ReadDescriptionBeside(const std::string& BinPath) {
    const std::string Path = DescriptionPathFor(BinPath);
    const TSmallFile File = ReadSmallRegularFile(Path, KMaxDescriptionBytes);
    // No description at all is an ordinary result, kept apart from one that exists but cannot be
    // read or used, which throws.
    if (File.bMissing) {
        return std::nullopt;
    }
    if (!File.Refused.empty()) {
        throw EDescriptionFileError(Path, File.Refused, true);
    }
    try {
        return DescriptionFromJson(File.Text);
    } catch (const EDescriptionError& Error) {
        // Rethrown with the path, which DescriptionFromJson does not know.
        throw EDescriptionFileError(Path, Error.what(), false);
    }
}

std::optional<int> RangeIndexOf(std::string_view Text, TLetterCase Case) {
    const auto Same = [Case](std::string_view A, std::string_view B) {
        // Folds ASCII letters only, whatever the locale, so the bytes of the plus-minus sign are
        // compared unchanged.
        const auto Upper = [](char C) { return C >= 'a' && C <= 'z' ? C - 'a' + 'A' : C; };
        return A.size() == B.size() &&
               (Case == TLetterCase::Exact
                    ? A == B
                    : std::equal(A.begin(), A.end(), B.begin(),
                                 [&](char X, char Y) { return Upper(X) == Upper(Y); }));
    };
    constexpr std::string_view KPlusMinus = "\u00B1";
    for (std::size_t i = 0; i < RangeTable().size(); ++i) {
        const std::string_view Item = RangeTable()[i].Item;
        if (Same(Text, Item)) {
            return static_cast<int>(i);
        }
        // Lets the sign be typed as "+-": "+-10V" and the item both shrink to "10V" and match. The
        // sign takes two bytes in UTF-8, hence its size() and not 1. Unipolar items do not begin
        // with it, so "+-0-10V" matches nothing.
        if (Item.starts_with(KPlusMinus) && Text.starts_with("+-") &&
            Same(Text.substr(2), Item.substr(KPlusMinus.size()))) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// The fields are neither converted nor checked; the caller must pass UTC already. The zero padding
// gives the fixed positions IsIsoDateTime reads.
std::string IsoUtcText(int Year, int Month, int Day, int Hour, int Minute, int Second) {
    char Text[48];
    std::snprintf(Text, sizeof Text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2dZ", Year, Month, Day, Hour,
                  Minute, Second);
    return Text;
}

std::string IsoLocalText(int Year, int Month, int Day, int Hour, int Minute, int Second,
                         int UtcOffsetMinutes) {
    // The sign is written separately because division would put it on both parts: -90 becomes 90,
    // then "-01:30". An offset of 0 is written "+00:00".
    const int Offset = std::abs(UtcOffsetMinutes);
    char Text[64];
    std::snprintf(Text, sizeof Text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d%c%.2d:%.2d", Year, Month, Day,
                  Hour, Minute, Second, UtcOffsetMinutes < 0 ? '-' : '+', Offset / 60, Offset % 60);
    return Text;
}

// Owns the OpenSSL context. The allocation may yield null, which each user of a new state tests;
// freeing null does nothing.
struct TSha256::TState {
    EVP_MD_CTX* Context = EVP_MD_CTX_new();
    ~TState() { EVP_MD_CTX_free(Context); }
};

TSha256::TSha256() : fState(std::make_unique<TState>()) {
    if (fState->Context == nullptr ||
        EVP_DigestInit_ex(fState->Context, EVP_sha256(), nullptr) != 1) {
        throw EDescriptionError("The system's crypto library offers no SHA-256.");
    }
}

// Defined here, where TState is complete, because the unique_ptr needs the full type to delete it.
TSha256::~TSha256() = default;

// May be called for block after block: the digest depends on the bytes and their order, not on how
// they are divided.
void TSha256::Add(const void* Data, std::size_t Count) {
    EVP_DigestUpdate(fState->Context, Data, Count);
}

std::string TSha256::HexDigest() const {
    // The digest is taken from a copy, so that adding can go on after it.
    TState Copy;
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Size = 0;
    if (Copy.Context == nullptr || EVP_MD_CTX_copy_ex(Copy.Context, fState->Context) != 1 ||
        EVP_DigestFinal_ex(Copy.Context, Digest, &Size) != 1) {
        throw EDescriptionError("The system's crypto library failed to finish a SHA-256.");
    }
    // High half first: byte 0xA7 gives "a7". The 32 bytes of a SHA-256 make the 64 digits
    // DescriptionFromJson asks for.
    static constexpr char KHex[] = "0123456789abcdef";
    std::string Text;
    for (unsigned int i = 0; i < Size; ++i) {
        Text += KHex[Digest[i] >> 4];
        Text += KHex[Digest[i] & 0xF];
    }
    return Text;
}
