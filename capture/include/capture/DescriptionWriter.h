// Keeps the description beside a capture on the disk while the capture runs: a first one when
// the capture file is created (not complete), then the last one at the end of the run, each put
// in place by writing a temporary file, flushing it and renaming it over the old one. The space
// of the last one is taken at the start, so a disk that fills up during the run still gets a
// truthful description at its end.
#pragma once

#include <capture/CaptureDescription.h>
#include <capture/OsApi.h>

#include <optional>
#include <string>
#include <string_view>

// Space set aside for the last description; the run keeps its error lines within it.
inline constexpr std::uint32_t KDescriptionReserve = 65536;

class TDescriptionWriter {
public:
    explicit TDescriptionWriter(TOsApi& Os) : fOs(Os) {}
    ~TDescriptionWriter();
    TDescriptionWriter(const TDescriptionWriter&) = delete;
    TDescriptionWriter& operator=(const TDescriptionWriter&) = delete;

    // Writes the first description to Path and sets aside the space of the last one. Returns the
    // log line of a failure, e.g. "Error 28 from WriteFile for NAME.json.".
    std::optional<std::string> Begin(const std::string& Path, const TCaptureDescription& First);
    // Puts the last description in place of the first. Same failure lines as Begin.
    std::optional<std::string> Finish(const TCaptureDescription& Last);

private:
    // Each returns 0 or the error code of the failed step, named in Step; a failure leaves no
    // temporary file behind.
    std::uint32_t WriteNew(const std::string& Json, const char*& Step);
    std::uint32_t WriteReserved(const std::string& Json, const char*& Step);
    std::uint32_t Reserve(const char*& Step);
    std::uint32_t OpenTemporary(const char*& Step);
    std::uint32_t WriteAtStart(std::string_view Bytes, const char*& Step);
    std::uint32_t CloseAndRename(const char*& Step);
    void Discard();
    std::optional<std::string> Failure(std::uint32_t Code, const char* Step) const;

    TOsApi& fOs;
    std::string fPath;
    std::string fTemporary;
    THandle hSpare = KInvalidHandleValue;
};
