#include <capture/OsApi.h>

#include <capture/DUtils.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::int64_t TPosixOsApi::QueryPerformanceFrequency() {
    return 1'000'000'000;
}

std::int64_t TPosixOsApi::QueryPerformanceCounter() {
    timespec Now{};
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<std::int64_t>(Now.tv_sec) * 1'000'000'000 + Now.tv_nsec;
}

namespace {
TLocalTime FromTm(const std::tm& Time) {
    return {Time.tm_year + 1900, Time.tm_mon + 1, Time.tm_mday,
            Time.tm_hour,        Time.tm_min,     Time.tm_sec};
}
} // namespace

TLocalTime TPosixOsApi::GetLocalTime() {
    const std::time_t Now = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Now, &Local);
    return FromTm(Local);
}

TLocalTime TPosixOsApi::GetSystemTime() {
    const std::time_t Now = std::time(nullptr);
    std::tm Utc{};
    gmtime_r(&Now, &Utc);
    return FromTm(Utc);
}

THandle TPosixOsApi::CreateFile(const std::string& Name) {
    const int hFile = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (hFile < 0) {
        return KInvalidHandleValue;
    }
    // The file is written front to back once; tell the kernel so it can write behind freely.
    (void)posix_fadvise(hFile, 0, 0, POSIX_FADV_SEQUENTIAL);
    return hFile;
}

bool TPosixOsApi::WriteFile(THandle File, const void* Buffer, std::uint32_t Count,
                            std::uint32_t* Written, const TOverlapped& Overlapped) {
    const int hFile = static_cast<int>(File);
    const auto* Bytes = static_cast<const char*>(Buffer);
    const auto Start = static_cast<off_t>(Overlapped.Position());
    std::uint32_t Done = 0;
    while (Done < Count) {
        const ssize_t n = ::pwrite(hFile, Bytes + Done, Count - Done, Start + Done);
        if (n > 0) {
            Done += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const int Error = n < 0 ? errno : ENOSPC;
        // A write either completes or counts for nothing: drop a partly written tail so the file
        // never holds bytes past the position of the last completed write.
        struct stat Stat {};
        if (Done > 0 && ::fstat(hFile, &Stat) == 0 && Stat.st_size == Start + Done &&
            ::ftruncate(hFile, Start) != 0) {
            // The tail stays for now: the next write starts at Start again and covers it, and
            // the description gives the length that counts.
        }
        errno = Error;
        return false;
    }
    *Written = Done;
    return true;
}

bool TPosixOsApi::GetOverlappedResult(THandle, const TOverlapped&, std::uint32_t*) {
    // Writes here complete before WriteFile returns, so there is never one to wait for.
    errno = EINVAL;
    return false;
}

bool TPosixOsApi::CloseHandle(THandle File) {
    return ::close(static_cast<int>(File)) == 0;
}

bool TPosixOsApi::SetEndOfFile(THandle File, std::uint64_t Size) {
    return ::ftruncate(static_cast<int>(File), static_cast<off_t>(Size)) == 0;
}

bool TPosixOsApi::FlushFileBuffers(THandle File) {
    return ::fsync(static_cast<int>(File)) == 0;
}

bool TPosixOsApi::MoveFileEx(const std::string& From, const std::string& To) {
    return std::rename(From.c_str(), To.c_str()) == 0;
}

bool TPosixOsApi::DeleteFile(const std::string& Name) {
    return ::unlink(Name.c_str()) == 0;
}

void TPosixOsApi::LocalFree(void* Block) {
    std::free(Block);
}

THandle TFolderOsApi::CreateFile(const std::string& Name) {
    return TPosixOsApi::CreateFile(PathOf(Name));
}

bool TFolderOsApi::MoveFileEx(const std::string& From, const std::string& To) {
    return TPosixOsApi::MoveFileEx(PathOf(From), PathOf(To));
}

bool TFolderOsApi::DeleteFile(const std::string& Name) {
    return TPosixOsApi::DeleteFile(PathOf(Name));
}

std::uint32_t DoWriteFile(TOsApi& Os, THandle File, const void* Buffer, std::uint32_t Count,
                          TOverlapped& Overlapped) {
    const auto* Bytes = static_cast<const std::uint8_t*>(Buffer);
    while (Count != 0) {
        const std::uint32_t Chunk = std::min(Count, KMaxChunk);
        std::uint32_t Written = 0;
        errno = 0;
        if (!Os.WriteFile(File, Bytes, Chunk, &Written, Overlapped)) {
            if (errno != KErrorIoPending) {
                return BoolToError(false);
            }
            errno = 0;
            if (!Os.GetOverlappedResult(File, Overlapped, &Written)) {
                return BoolToError(false);
            }
        }
        if (Written == 0 || Written > Chunk) {
            // A write that moves nothing would repeat for ever; one that claims more than it was
            // given cannot be trusted. Either is a failure of the write.
            errno = 0;
            return BoolToError(false);
        }
        Overlapped.Advance(Written);
        Bytes += Written;
        Count -= Written;
    }
    return 0;
}

bool IsFolder(const std::string& Path) {
    struct stat S {};
    return ::stat(Path.c_str(), &S) == 0 && S_ISDIR(S.st_mode);
}
