/*
 * Keeps a description file beside a capture: a first version when the run starts, replaced by the
 * last one when it ends. Begin claims the path, fills a temporary file with spaces to hold disk
 * space, and writes the first version. Finish then overwrites the temporary and renames it over
 * the path, or Abandon removes both. Two members decide what may be deleted: bPathOwned says that
 * the path was created here, and a valid hSpare that the temporary was. Step carries the name of
 * the last system call tried to the failure text.
 */
#include <capture/DescriptionWriter.h>

#include <capture/DUtils.h>

#include <cerrno>
#include <utility>

// Only the temporary goes; a first description that was never finished stays on disk.
TDescriptionWriter::~TDescriptionWriter() {
    DiscardTemporary();
}

// False means only that the name is taken, and the caller should try another. Other failures go
// into Failures with a true result. First is a copy, so marking it incomplete does not touch the
// caller's description.
bool TDescriptionWriter::Begin(const std::string& Path, TCaptureDescription First,
                               std::vector<std::string>& Failures) {
    fPath = Path;
    fTemporary = Path + ".tmp";
    const char* Step = "";
    THandle hFirst = KInvalidHandleValue;
    std::uint32_t Code = Create(fPath, hFirst, Step);
    if (Code == EEXIST) {
        return false;
    }
    if (Code != 0) {
        // The capture goes on without a description until the end tries again.
        Failures.push_back(Failure(Code, Step));
        return true;
    }
    bPathOwned = true;
    Code = Create(fTemporary, hSpare, Step);
    if (Code == EEXIST) {
        // Left by a run that never ended; it is not ours to remove, so the name is taken.
        fOs.CloseHandle(hFirst);
        // The failed Create left hSpare invalid, so this removes only the path just claimed and
        // not the other run's temporary.
        Abandon();
        return false;
    }
    if (Code == 0) {
        Code = Reserve(Step);
    }
    if (Code != 0) {
        // Without the space the last description may never come: the first says so itself.
        Failures.push_back(Failure(Code, Step));
        First.bComplete = false;
        First.Errors.push_back(Failures.back());
    }
    Code = WriteAtStart(hFirst, DescriptionToJson(First), Step);
    if (Code == 0) {
        Code = Flush(hFirst, Step);
    }
    // The file is closed whatever happened before, but an earlier failure keeps its own step and
    // code.
    Step = Code != 0 ? Step : "CloseHandle";
    errno = 0;
    const bool bClosed = fOs.CloseHandle(hFirst);
    Code = Code != 0 ? Code : BoolToError(bClosed);
    if (Code != 0) {
        Failures.push_back(Failure(Code, Step));
    }
    // Finish relies on this to decide whether the first description is worth keeping if the last
    // one fails.
    bFirstWritten = Code == 0;
    return true;
}

// Returns an empty string on success, otherwise the failure text.
std::string TDescriptionWriter::Finish(const TCaptureDescription& Last) {
    const char* Step = "";
    std::uint32_t Code = 0;
    if (!bPathOwned) {
        // The name was not ours at the start; it is taken now, or never replaced.
        THandle hClaim = KInvalidHandleValue;
        Code = Create(fPath, hClaim, Step);
        if (Code == 0) {
            fOs.CloseHandle(hClaim);
            bPathOwned = true;
        }
    }
    // There is no spare if Begin could not create or fill it; a new one is made here, without
    // reserved space.
    if (Code == 0 && hSpare == KInvalidHandleValue) {
        Code = Create(fTemporary, hSpare, Step);
    }
    if (Code == 0) {
        Code = WriteLast(DescriptionToJson(Last), Step);
    }
    if (Code != 0 && bPathOwned && !bFirstWritten) {
        // What is there is a part of a description, of use to no reader.
        fOs.DeleteFile(fPath);
    }
    return Failure(Code, Step);
}

// Use this in place of Finish, not after it: the path is still owned then, and the finished
// description would be deleted.
void TDescriptionWriter::Abandon() {
    DiscardTemporary();
    if (std::exchange(bPathOwned, false)) {
        fOs.DeleteFile(fPath);
    }
}

std::uint32_t TDescriptionWriter::Create(const std::string& Name, THandle& hFile,
                                         const char*& Step) {
    Step = "CreateFile";
    // Cleared so that a stale code is not reported; a failure that sets no errno becomes 31 in
    // BoolToError.
    errno = 0;
    hFile = fOs.CreateFile(Name);
    return BoolToError(hFile != KInvalidHandleValue);
}

std::uint32_t TDescriptionWriter::WriteAtStart(THandle hFile, std::string_view Bytes,
                                               const char*& Step) {
    Step = "WriteFile";
    TOverlapped Overlapped{};
    return DoWriteFile(fOs, hFile, Bytes.data(), static_cast<std::uint32_t>(Bytes.size()),
                       Overlapped);
}

std::uint32_t TDescriptionWriter::Flush(THandle hFile, const char*& Step) {
    Step = "FlushFileBuffers";
    errno = 0;
    return BoolToError(fOs.FlushFileBuffers(hFile));
}

std::uint32_t TDescriptionWriter::Reserve(const char*& Step) {
    // Blocks written now are overwritten in place at the end, which needs no free space.
    const std::uint32_t Code = WriteAtStart(hSpare, std::string(KDescriptionReserve, ' '), Step);
    if (Code != 0) {
        // Leaves hSpare invalid, which makes Finish try a new temporary.
        DiscardTemporary();
    }
    return Code;
}

std::uint32_t TDescriptionWriter::WriteLast(const std::string& Json, const char*& Step) {
    std::uint32_t Code = WriteAtStart(hSpare, Json, Step);
    if (Code == 0) {
        // Cuts off the spaces of the reserve that the JSON did not overwrite.
        Step = "SetEndOfFile";
        errno = 0;
        Code = BoolToError(fOs.SetEndOfFile(hSpare, Json.size()));
    }
    if (Code != 0) {
        DiscardTemporary();
        return Code;
    }
    return CloseAndRename(Step);
}

std::uint32_t TDescriptionWriter::CloseAndRename(const char*& Step) {
    // Flushed before the rename, so that the path never comes to name data that is not yet on
    // disk.
    if (const std::uint32_t Code = Flush(hSpare, Step); Code != 0) {
        DiscardTemporary();
        return Code;
    }
    Step = "CloseHandle";
    errno = 0;
    // hSpare is given up even if the close fails, so that the handle is not closed twice.
    // DiscardTemporary would then do nothing, which is why the file is deleted directly below.
    if (!fOs.CloseHandle(std::exchange(hSpare, KInvalidHandleValue))) {
        const std::uint32_t Code = BoolToError(false);
        fOs.DeleteFile(fTemporary);
        return Code;
    }
    // Over the first description, a file of our own.
    Step = "MoveFileEx";
    errno = 0;
    if (!fOs.MoveFileEx(fTemporary, fPath)) {
        // Taken before DeleteFile, which may change errno.
        const std::uint32_t Code = BoolToError(false);
        fOs.DeleteFile(fTemporary);
        return Code;
    }
    return 0;
}

void TDescriptionWriter::DiscardTemporary() {
    if (hSpare != KInvalidHandleValue) {
        fOs.CloseHandle(std::exchange(hSpare, KInvalidHandleValue));
        fOs.DeleteFile(fTemporary);
    }
}

std::string TDescriptionWriter::Failure(std::uint32_t Code, const char* Step) {
    if (Code == 0) {
        return {};
    }
    // Only the earliest code is kept, however many failures follow.
    if (fFirstCode == 0) {
        fFirstCode = Code;
    }
    // Only the last part of the path is shown: code 28 from WriteFile for runs/a.json reads "Error
    // 28 from WriteFile for a.json."
    const std::size_t Slash = fPath.find_last_of('/');
    const std::string Name = Slash == std::string::npos ? fPath : fPath.substr(Slash + 1);
    return "Error " + std::to_string(Code) + " from " + Step + " for " + Name + ".";
}
