/*
 * Checks the JSON description that accompanies a capture, in both directions, together with the
 * range table, file name, digest and time text helpers it relies on. One valid description serves
 * as the base: it is written and read back whole, or changed in a single place and then read, so a
 * refusal can be traced to that one change. Refusals arrive as EDescriptionError and are compared
 * by their complete sentence, which makes the wording part of what is tested. The helpers are
 * checked on their own against fixed values.
 */
#include <capture/CaptureDescription.h>

#include <protocol/KolmDevice.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

// Builds the valid description that the other tests start from. Neighbouring fields hold different
// values, such as 10000.4 Hz requested against 10000 Hz run, so that two swapped keys would show
// up in the round trip. The sample format is left at the defaults of its type.
TCaptureDescription Sample() {
    TCaptureDescription D;
    D.DataFile = "20270201 090503 (2).bin";
    D.Host = "127.0.0.1";
    // The same moment as the local time below: 09:05:03 at +01:00 is 08:05:03 UTC.
    D.StartedUtc = "2027-02-01T08:05:03Z";
    D.StartedLocal = "2027-02-01T09:05:03+01:00";
    D.DurationRequestedS = 2.5;
    D.RateRequestedHz = 10000.4;
    D.RateHz = 10000;
    D.Channels = {3, 4, 5};
    D.Range = RangeCodingOf(KADCRangeCodes[5]);
    // Three channels of 2 bytes make 6 bytes a scan, so 7 scans take 42 bytes and 4 bytes of an
    // unfinished scan follow. The reader has to accept such a tail, since 46 / 6 still gives 7
    // whole scans.
    D.Bytes = 6 * 7 + 4;
    D.Scans = 7;
    D.bComplete = false;
    // The second line holds a two-byte UTF-8 character and quotation marks, so the round trip also
    // covers JSON escaping.
    D.Errors = {"Error 28 from WriteFile.", "caf\xc3\xa9 \"quoted\""};
    D.Sha256 = std::string(64, 'a');
    return D;
}

TEST(DescriptionTest, RoundTripKeepsEveryKey) {
    const TCaptureDescription D = Sample();
    const TCaptureDescription Back = DescriptionFromJson(DescriptionToJson(D));
    EXPECT_EQ(Back.DataFile, D.DataFile);
    EXPECT_EQ(Back.Host, D.Host);
    EXPECT_EQ(Back.StartedUtc, D.StartedUtc);
    EXPECT_EQ(Back.StartedLocal, D.StartedLocal);
    // Compared exactly, not within a tolerance: the JSON text must carry enough digits to give
    // back the same double.
    EXPECT_EQ(Back.DurationRequestedS, D.DurationRequestedS);
    EXPECT_EQ(Back.RateRequestedHz, D.RateRequestedHz);
    EXPECT_EQ(Back.RateHz, D.RateHz);
    EXPECT_EQ(Back.Channels, D.Channels);
    // Literals stand here because Sample() does not set these fields; they fix the defaults that
    // the writer puts out.
    EXPECT_EQ(Back.Sample.Type, "int16");
    EXPECT_EQ(Back.Sample.Endian, "little");
    EXPECT_TRUE(Back.Sample.bInterleaved);
    EXPECT_EQ(Back.Range.Item, "0-5V");
    EXPECT_EQ(Back.Range.Code, KADCRangeCodes[5]);
    EXPECT_EQ(Back.Range.VoltsPerCount, D.Range.VoltsPerCount);
    EXPECT_EQ(Back.Range.VoltsOffset, D.Range.VoltsOffset);
    EXPECT_EQ(Back.Bytes, D.Bytes);
    EXPECT_EQ(Back.Scans, D.Scans);
    EXPECT_EQ(Back.bComplete, D.bComplete);
    EXPECT_EQ(Back.Errors, D.Errors);
    EXPECT_EQ(Back.Sha256, D.Sha256);
}

TEST(DescriptionTest, WritesTheDocumentedKeysAndCodeAsHex) {
    // Parsed with the JSON library instead of DescriptionFromJson, so that a key misnamed alike in
    // writer and reader cannot go unnoticed.
    const auto Json = nlohmann::json::parse(DescriptionToJson(Sample()));
    EXPECT_EQ(Json["format"], "kolm-capture");
    EXPECT_EQ(Json["version"], 1);
    EXPECT_EQ(Json["range"]["code"], "0x35303055");
    EXPECT_EQ(Json["sample"]["interleaved"], true);
    EXPECT_EQ(Json["channels"], nlohmann::json::array({3, 4, 5}));
}

TEST(DescriptionTest, ErrorLinesThatAreNotUtf8StillGiveADescription) {
    TCaptureDescription D = Sample();
    // The byte 0xFF cannot occur in UTF-8, and the JSON library by default throws when it has to
    // write such text. An odd error line must not cost the capture its description.
    D.Errors = {"bad \xff byte"};
    const TCaptureDescription Back = DescriptionFromJson(DescriptionToJson(D));
    ASSERT_EQ(Back.Errors.size(), 1u);
    // Only the text before the bad byte is fixed; what takes the place of that byte is left open.
    EXPECT_EQ(Back.Errors[0].substr(0, 4), "bad ");
}

// The volts a range gives at the ends and the middle of the 16-bit counts, as the device library
// documents its coding: bipolar two's complement around 0 V, unipolar from -32768 at 0 V.
TEST(DescriptionTest, EveryRangeConvertsCountsToItsVolts) {
    // The voltages expected at count -32768, at count 0 and one step above count 32767. The
    // nominal top of a range is never reached: for 0-5V a count is 5/65536 V, so count 32767 lies
    // that much below 5 V.
    struct TCase {
        std::uint32_t Code;
        const char* Item;
        double AtMin, AtZero, AtMaxPlusOne;
    };
    const TCase Cases[] = {
        {KADCRangeCodes[0], "\u00B110V", -10, 0, 10}, {KADCRangeCodes[1], "\u00B15V", -5, 0, 5},
        {KADCRangeCodes[2], "\u00B12V", -2, 0, 2},    {KADCRangeCodes[3], "\u00B11V", -1, 0, 1},
        {KADCRangeCodes[4], "0-10V", 0, 5, 10},       {KADCRangeCodes[5], "0-5V", 0, 2.5, 5},
        {KADCRangeCodes[6], "0-2V", 0, 1, 2},         {KADCRangeCodes[7], "0-1V", 0, 0.5, 1},
    };
    // Must stop the test on a mismatch, because the loop indexes RangeTable() by the positions of
    // Cases.
    ASSERT_EQ(RangeTable().size(), std::size(Cases));
    for (std::size_t i = 0; i < std::size(Cases); ++i) {
        const TCase& C = Cases[i];
        SCOPED_TRACE(C.Item);
        EXPECT_EQ(RangeTable()[i].Code, C.Code); // the table keeps the order of the range list
        const TRangeCoding R = RangeCodingOf(C.Code);
        EXPECT_EQ(R.Item, C.Item);
        EXPECT_DOUBLE_EQ(VoltsOf(R, -32768), C.AtMin);
        EXPECT_DOUBLE_EQ(VoltsOf(R, 0), C.AtZero);
        // One more count is added to reach the nominal end: for 0-5V, 2.5 + 32767 * 5/65536 +
        // 5/65536 = 5.
        EXPECT_DOUBLE_EQ(VoltsOf(R, 32767) + R.VoltsPerCount, C.AtMaxPlusOne);
    }
    // An unknown code has two outcomes: the lookup returns null for callers that can go on, while
    // RangeCodingOf throws.
    EXPECT_EQ(RangeByCode(0x12345678), nullptr);
    EXPECT_THROW(RangeCodingOf(0x12345678), EDescriptionError);
}

// Only a final ".bin" is exchanged, so "a.bin.bin" becomes "a.bin.json"; a name without it just
// gets ".json" appended. The description thus stays in the folder of its capture and keeps its
// number.
TEST(DescriptionTest, PathForKeepsFolderAndNumber) {
    const std::pair<const char*, const char*> Cases[] = {
        {"20270201 090503.bin", "20270201 090503.json"},
        {"/data/20270201 090503 (2).bin", "/data/20270201 090503 (2).json"},
        {"capture", "capture.json"},
        {"a.bin.bin", "a.bin.json"},
    };
    for (const auto& [Bin, Json] : Cases) {
        EXPECT_EQ(DescriptionPathFor(Bin), Json);
    }
}

// A range typed by a user: the list's text or "+-" for "±", letters in the list's case or, when
// the program allows it, in either.
TEST(DescriptionTest, RangesAreFoundByTheirTextOrWithPlusMinus) {
    using enum TLetterCase;
    // An empty Index means that no range matches. The whole text has to match: a missing unit, a
    // trailing space or a doubled letter is refused. "+-" stands only for "±", so "+-0-10V" finds
    // nothing even though "0-10V" is in the list.
    const struct {
        const char* Text;
        TLetterCase Case;
        std::optional<int> Index;
    } Cases[] = {
        {"\u00B110V", Exact, 0}, {"+-10V", Exact, 0},     {"+-5V", Exact, 1},
        {"\u00B11V", Exact, 3},  {"0-10V", Exact, 4},     {"0-1V", Exact, 7},
        {"0-1v", Exact, {}},     {"0-1v", Either, 7},     {"+-2v", Either, 2},
        {"\u00B12v", Either, 2}, {"+-0-10V", Either, {}}, {"-10V", Exact, {}},
        {"+10V", Exact, {}},     {"10V", Exact, {}},      {"+-10V ", Exact, {}},
        {"", Either, {}},        {"+-", Either, {}},      {"0-10", Exact, {}},
        {"\u00B1", Exact, {}},   {"+-10VV", Either, {}},  {"0-1V0", Exact, {}},
    };
    for (const auto& Case : Cases) {
        // Letter case matters only under Exact: "0-1v" finds nothing there but gives index 7 under
        // Either.
        EXPECT_EQ(RangeIndexOf(Case.Text, Case.Case), Case.Index)
            << "'" << Case.Text << "' " << (Case.Case == Exact ? "exact" : "either");
    }
}

TEST(DescriptionTest, Sha256MatchesKnownDigestsAcrossPieces) {
    // Without any Add the digest is that of the empty message, as for a capture with no data.
    TSha256 Empty;
    EXPECT_EQ(Empty.HexDigest(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    TSha256 Abc;
    Abc.Add("a");
    // Asking for a digest must leave the running state alone: the next one covers "abc", not just
    // the "bc" added afterwards.
    EXPECT_EQ(Abc.HexDigest(), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    Abc.Add("bc"); // a digest in between does not end the hash
    EXPECT_EQ(Abc.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A valid description with one change: Pointer set to Value (JSON text), or removed when Value is
// empty.
std::string Changed(const char* Pointer, std::optional<const char*> Value) {
    // Every call starts from a fresh Sample(), so changes never add up across cases.
    auto Json = nlohmann::ordered_json::parse(DescriptionToJson(Sample()));
    const nlohmann::ordered_json::json_pointer Where(Pointer);
    if (Value) {
        // Value is parsed as JSON, so a text value needs its own quotation marks: "\"wav\"" sets a
        // string, while "7" sets a number.
        Json[Where] = nlohmann::ordered_json::parse(*Value);
    } else {
        // A key is erased through the object that holds it: for "/range/volts_offset" that is the
        // object at "/range", and for "/format" the root.
        Json[Where.parent_pointer()].erase(Where.back());
    }
    return Json.dump();
}

TEST(DescriptionTest, MalformedDescriptionsAreRefusedWithASentence) {
    struct TCase {
        // Held as std::string because Changed() returns a temporary; a plain pointer into it would
        // dangle once the table is built.
        std::string Text;
        std::string Sentence;
    };
    const std::optional<const char*> Removed;
    // Some cases also fix which check speaks first. A volts_per_count of -0.1 is reported as not
    // positive, while 1000 passes that check and fails against the device's range. The truncated
    // text is 26 bytes long, so its error is at byte 27, one past the end. Dates follow the
    // calendar: 2027 is no leap year, so February 29 is refused. A scans value of 8 fails because
    // 46 bytes at 6 a scan hold 7. Foreign text is quoted escaped and cut to 36 characters, which
    // keeps each sentence short and on one line.
    const TCase Cases[] = {
        {"", "The description is not JSON (syntax error at byte 1)."},
        {"{\"format\": \"kolm-capture\",",
         "The description is not JSON (syntax error at byte 27)."},
        {"[1, 2]", "The description is not a JSON object."},
        {"{\"format\": \"kolm-capture\", \"version\": 1e999}",
         "The description holds a number too large to read."},
        {Changed("/format", Removed), "The description has no \"format\"."},
        {Changed("/format", "\"wav\""),
         "The description's \"format\" is \"wav\", not \"kolm-capture\"."},
        {Changed("/format", "\"line\\nbreak\""),
         "The description's \"format\" is \"line\\nbreak\", not \"kolm-capture\"."},
        {Changed("/format", ("\"" + std::string(100, 'x') + "\"").c_str()),
         "The description's \"format\" is \"" + std::string(36, 'x') +
             "..., not \"kolm-capture\"."},
        {Changed("/version", "2"), "The description is version 2; this program reads version 1."},
        {Changed("/version", "\"1\""),
         "The description's \"version\" is not a whole number of at least 0."},
        {Changed("/data_file", "\"../etc/passwd\""),
         "The description's \"data_file\" is not the name of a file beside the description."},
        {Changed("/host", "7"), "The description's \"host\" is not text."},
        {Changed("/started_utc", "\"2027-02-01 08:05:03\""),
         "The description's \"started_utc\" is not a UTC time like 2027-02-01T08:05:03Z."},
        {Changed("/started_local", "\"2027-02-01T09:05:03+1\""),
         "The description's \"started_local\" is not a local time like "
         "2027-02-01T09:05:03+01:00."},
        {Changed("/duration_requested_s", "-1"),
         "The description's \"duration_requested_s\" is negative."},
        {Changed("/started_utc", "\"2026-13-45T99:99:99Z\""),
         "The description's \"started_utc\" is not a UTC time like 2027-02-01T08:05:03Z."},
        {Changed("/started_utc", "\"2027-02-29T08:05:03Z\""),
         "The description's \"started_utc\" is not a UTC time like 2027-02-01T08:05:03Z."},
        {Changed("/started_utc", "\"2027-04-31T08:05:03Z\""),
         "The description's \"started_utc\" is not a UTC time like 2027-02-01T08:05:03Z."},
        {Changed("/started_utc", "\"2027-02-01T24:00:00Z\""),
         "The description's \"started_utc\" is not a UTC time like 2027-02-01T08:05:03Z."},
        {Changed("/started_local", "\"2027-02-01T09:05:03+15:00\""),
         "The description's \"started_local\" is not a local time like "
         "2027-02-01T09:05:03+01:00."},
        {Changed("/started_local", "\"2027-02-01T09:05:03+01:60\""),
         "The description's \"started_local\" is not a local time like "
         "2027-02-01T09:05:03+01:00."},
        {Changed("/rate_hz", "0"),
         "The description's \"rate_hz\" is 0, not a rate the device runs at (1 to 200000 Hz)."},
        {Changed("/rate_hz", "1e308"), "The description's \"rate_hz\" is 1e+308, not a rate the "
                                       "device runs at (1 to 200000 Hz)."},
        {Changed("/rate_hz", "1e-308"), "The description's \"rate_hz\" is 1e-308, not a rate the "
                                        "device runs at (1 to 200000 Hz)."},
        {Changed("/rate_requested_hz", "18000000000000000000"),
         "The description's \"rate_requested_hz\" is 18000000000000000000, not a rate the "
         "device runs at (1 to 200000 Hz)."},
        {Changed("/range/code", "\"0x12345678\""),
         "The description's \"range.code\" 0x12345678 is not one of the device's ranges."},
        {Changed("/range/volts_per_count", "1000"),
         "The description's \"range\" is not the device's range 0-5V with code 0x35303055."},
        {Changed("/range/item", "\"\u00B110V\""),
         "The description's \"range\" is not the device's range 0-5V with code 0x35303055."},
        {Changed("/rate_requested_hz", "\"fast\""),
         "The description's \"rate_requested_hz\" is not a number."},
        {Changed("/channels", "[]"), "The description's \"channels\" is empty."},
        {Changed("/channels", "[3, 16, 5]"),
         "The description's \"channels\" holds 16, not a channel number from 0 to 15."},
        {Changed("/channels", "[3, 4, 3]"),
         "The description's \"channels\" names channel 3 twice."},
        {Changed("/channels", "{}"), "The description's \"channels\" is not a list."},
        {Changed("/sample", "\"int16\""), "The description's \"sample\" is not an object."},
        {Changed("/sample/type", "\"float32\""),
         "The description's \"sample.type\" is \"float32\"; only \"int16\" samples can be read."},
        {Changed("/sample/endian", "\"big\""),
         "The description's \"sample.endian\" is \"big\"; only \"little\" samples can be read."},
        {Changed("/sample/interleaved", "false"),
         "The description's \"sample.interleaved\" is false; only interleaved scans can be read."},
        {Changed("/range/code", "\"0x3031E14\""),
         "The description's \"range.code\" is \"0x3031E14\", not 0x and 8 hex digits."},
        {Changed("/range/volts_per_count", "-0.1"),
         "The description's \"range.volts_per_count\" is not a positive number."},
        {Changed("/range/volts_offset", Removed), "The description has no \"range.volts_offset\"."},
        {Changed("/bytes", "-6"),
         "The description's \"bytes\" is not a whole number of at least 0."},
        {Changed("/scans", "8"),
         "The description's \"scans\" (8) does not match its \"bytes\" (46) for 3 channels."},
        {Changed("/complete", "1"), "The description's \"complete\" is not true or false."},
        {Changed("/errors", "[\"ok\", null]"),
         "The description's \"errors\" holds null, not a line of text."},
        {Changed("/sha256", "\"abc\""), "The description's \"sha256\" is not 64 hex digits."},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        try {
            DescriptionFromJson(C.Text);
            // Reached only when nothing was thrown. The failure is recorded without ending the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const EDescriptionError& Error) {
            // Only EDescriptionError is caught here; an exception of the JSON library that slipped
            // through the reader would fail the test.
            EXPECT_EQ(Error.what(), C.Sentence);
        }
    }
}

TEST(DescriptionTest, UnknownKeysAndUpperCaseDigestAreAccepted) {
    auto Json = nlohmann::json::parse(DescriptionToJson(Sample()));
    // Keys the reader does not know are skipped, so a writer can add some without raising the
    // version.
    Json["comment"] = "added by a later writer";
    Json["sha256"] = std::string(64, 'A');
    const TCaptureDescription D = DescriptionFromJson(Json.dump());
    // The digest is folded to lower case on reading, the form HexDigest() produces, so the two can
    // be compared as text.
    EXPECT_EQ(D.Sha256, std::string(64, 'a'));
}

// The last argument of IsoLocalText is the offset from UTC in minutes. Zero gives "+00:00", not
// "Z", so local times have one shape.
TEST(DescriptionTest, IsoTimesCarryZoneAndOffset) {
    EXPECT_EQ(IsoUtcText(2027, 2, 1, 8, 5, 3), "2027-02-01T08:05:03Z");
    EXPECT_EQ(IsoLocalText(2027, 2, 1, 9, 5, 3, 60), "2027-02-01T09:05:03+01:00");
    // The sign applies to the offset as a whole: -270 minutes is 4 hours 30 behind UTC, and the
    // minutes carry no sign of their own.
    EXPECT_EQ(IsoLocalText(2027, 2, 1, 3, 35, 3, -270), "2027-02-01T03:35:03-04:30");
    EXPECT_EQ(IsoLocalText(2027, 2, 1, 8, 5, 3, 0), "2027-02-01T08:05:03+00:00");
}

} // namespace
