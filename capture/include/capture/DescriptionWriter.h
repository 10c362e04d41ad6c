// Keeps the description beside a capture on the disk while the capture runs: a first one before
// the capture file is created (not complete), then the last one at the end of the run, put in
// place by writing a temporary file, flushing it and renaming it over the first. Both names are
// taken as new files, so an earlier description (even one whose capture is gone) is never
// replaced. The space of the last one is taken before the first is written, so a disk that fills
// up during the run still gets a truthful last one; when that space cannot be had, the first says
// so, and a reader never finds a description that claims more than is true.
#pragma once

#include <capture/CaptureDescription.h>
#include <capture/OsApi.h>

#include <string>
#include <string_view>
#include <vector>

// Space set aside for the last description; the run keeps its error lines within it.
inline constexpr std::uint32_t KDescriptionReserve = 65536;

class TDescriptionWriter {
public:
    explicit TDescriptionWriter(TOsApi& Os) : fOs(Os) {}
    ~TDescriptionWriter();
    TDescriptionWriter(const TDescriptionWriter&) = delete;
    TDescriptionWriter& operator=(const TDescriptionWriter&) = delete;

    // Takes Path and its temporary as new files, sets aside the space of the last description
    // and writes First to Path, flushed. False when either name is taken (nothing is left
    // behind): the capture takes the next name. True otherwise; Failures then holds the log
    // line of each step that failed, e.g. "Error 28 from WriteFile for NAME.json.", and First
    // was written with them among its errors.
    bool Begin(const std::string& Path, TCaptureDescription First,
               std::vector<std::string>& Failures);
    // Puts the last description in place of the first. The log line of a failure, or empty.
    std::string Finish(const TCaptureDescription& Last);
    // Removes what Begin wrote: the capture it described was not kept.
    void Abandon();
    // The error code of the first failed step; 0 when none failed.
    std::uint32_t FirstFailureCode() const { return fFirstCode; }

private:
    // Each returns 0 or the error code of the failed step, named in Step.
    std::uint32_t Create(const std::string& Name, THandle& hFile, const char*& Step);
    std::uint32_t WriteAtStart(THandle hFile, std::string_view Bytes, const char*& Step);
    std::uint32_t Flush(THandle hFile, const char*& Step);
    std::uint32_t Reserve(const char*& Step);
    std::uint32_t WriteFirst(const std::string& Json, const char*& Step);
    std::uint32_t WriteLast(const std::string& Json, const char*& Step);
    std::uint32_t CloseAndRename(const char*& Step);
    void DiscardTemporary();
    std::string Failure(std::uint32_t Code, const char* Step);

    TOsApi& fOs;
    std::string fPath;
    std::string fTemporary;
    THandle hSpare = KInvalidHandleValue;
    bool bPathOwned = false;    // Path is ours: created by Begin
    bool bFirstWritten = false; // and holds the first description whole
    std::uint32_t fFirstCode = 0;
};
