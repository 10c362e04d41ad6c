#include <capture/DescriptionWriter.h>

#include <capture/CaptureRun.h>
#include <capture/DUtils.h>

#include <cerrno>
#include <utility>

TDescriptionWriter::~TDescriptionWriter() {
    Discard();
}

std::optional<std::string> TDescriptionWriter::Begin(const std::string& Path,
                                                     const TCaptureDescription& First) {
    fPath = Path;
    fTemporary = Path + ".tmp";
    const char* Step = "";
    std::uint32_t Code = WriteNew(DescriptionToJson(First), Step);
    if (Code == 0) {
        Code = Reserve(Step);
    }
    return Failure(Code, Step);
}

std::optional<std::string> TDescriptionWriter::Finish(const TCaptureDescription& Last) {
    const std::string Json = DescriptionToJson(Last);
    const char* Step = "";
    const std::uint32_t Code =
        hSpare != KInvalidHandleValue ? WriteReserved(Json, Step) : WriteNew(Json, Step);
    return Failure(Code, Step);
}

std::uint32_t TDescriptionWriter::OpenTemporary(const char*& Step) {
    Step = "CreateFile";
    errno = 0;
    hSpare = fOs.CreateFile(fTemporary);
    if (hSpare == KInvalidHandleValue && errno == EEXIST) {
        // Left behind by a run that ended without its end steps; nothing reads it.
        fOs.DeleteFile(fTemporary);
        errno = 0;
        hSpare = fOs.CreateFile(fTemporary);
    }
    return BoolToError(hSpare != KInvalidHandleValue);
}

std::uint32_t TDescriptionWriter::WriteAtStart(std::string_view Bytes, const char*& Step) {
    Step = "WriteFile";
    TOverlapped Overlapped{};
    const std::uint32_t Code = DoWriteFile(fOs, hSpare, Bytes.data(),
                                           static_cast<std::uint32_t>(Bytes.size()), Overlapped);
    if (Code != 0) {
        Discard();
    }
    return Code;
}

std::uint32_t TDescriptionWriter::WriteNew(const std::string& Json, const char*& Step) {
    std::uint32_t Code = OpenTemporary(Step);
    if (Code == 0) {
        Code = WriteAtStart(Json, Step);
    }
    return Code != 0 ? Code : CloseAndRename(Step);
}

std::uint32_t TDescriptionWriter::Reserve(const char*& Step) {
    // Blocks written now are overwritten in place at the end, which needs no free space.
    const std::uint32_t Code = OpenTemporary(Step);
    return Code != 0 ? Code : WriteAtStart(std::string(KDescriptionReserve, ' '), Step);
}

std::uint32_t TDescriptionWriter::WriteReserved(const std::string& Json, const char*& Step) {
    std::uint32_t Code = WriteAtStart(Json, Step);
    if (Code != 0) {
        return Code;
    }
    Step = "SetEndOfFile";
    errno = 0;
    if (!fOs.SetEndOfFile(hSpare, Json.size())) {
        Code = BoolToError(false);
        Discard();
        return Code;
    }
    return CloseAndRename(Step);
}

std::uint32_t TDescriptionWriter::CloseAndRename(const char*& Step) {
    Step = "FlushFileBuffers";
    errno = 0;
    if (!fOs.FlushFileBuffers(hSpare)) {
        const std::uint32_t Code = BoolToError(false);
        Discard();
        return Code;
    }
    Step = "CloseHandle";
    errno = 0;
    if (!fOs.CloseHandle(std::exchange(hSpare, KInvalidHandleValue))) {
        const std::uint32_t Code = BoolToError(false);
        fOs.DeleteFile(fTemporary);
        return Code;
    }
    Step = "MoveFileEx";
    errno = 0;
    if (!fOs.MoveFileEx(fTemporary, fPath)) {
        const std::uint32_t Code = BoolToError(false);
        fOs.DeleteFile(fTemporary);
        return Code;
    }
    return 0;
}

void TDescriptionWriter::Discard() {
    if (hSpare != KInvalidHandleValue) {
        fOs.CloseHandle(std::exchange(hSpare, KInvalidHandleValue));
        fOs.DeleteFile(fTemporary);
    }
}

std::optional<std::string> TDescriptionWriter::Failure(std::uint32_t Code, const char* Step) const {
    if (Code == 0) {
        return std::nullopt;
    }
    const std::size_t Slash = fPath.find_last_of('/');
    const std::string Name = Slash == std::string::npos ? fPath : fPath.substr(Slash + 1);
    return "Error " + std::to_string(Code) + " from " + Step + " for " + Name + ".";
}
