// The operating-system services the capture tool uses, behind one small interface so that tests
// can replace any of them (a disk that fills up mid-block, a file that cannot be created, a clock
// that advances one tick per reading). Failures leave their reason in errno, which BoolToError
// reads as the last error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

using THandle = std::intptr_t;
inline constexpr THandle KInvalidHandleValue = -1;

// Reported by WriteFile (through errno) when the write was started but has not completed yet;
// GetOverlappedResult then waits for it. Outside the range of the system's own errno values.
inline constexpr int KErrorIoPending = 997;

// The write record: the position of the next write. The two halves form one 64-bit position, so
// a run may pass 4 GiB.
struct TOverlapped {
    std::uint32_t Internal = 0;
    std::uint32_t InternalHigh = 0;
    std::uint32_t Offset = 0;
    std::uint32_t OffsetHigh = 0;

    std::uint64_t Position() const {
        return (static_cast<std::uint64_t>(OffsetHigh) << 32) | Offset;
    }
    void Advance(std::uint32_t Bytes) {
        const std::uint64_t Next = Position() + Bytes;
        Offset = static_cast<std::uint32_t>(Next);
        OffsetHigh = static_cast<std::uint32_t>(Next >> 32);
    }
};

struct TLocalTime {
    int Year = 0;
    int Month = 0;
    int Day = 0;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
};

class TOsApi {
public:
    virtual ~TOsApi() = default;

    // Ticks per second and the current tick of a monotonic high-resolution counter.
    virtual std::int64_t QueryPerformanceFrequency() = 0;
    virtual std::int64_t QueryPerformanceCounter() = 0;
    virtual TLocalTime GetLocalTime() = 0;
    // The same wall clock in UTC.
    virtual TLocalTime GetSystemTime() = 0;

    // Creates a new file for writing; fails (errno EEXIST) when the name is taken, so that an
    // earlier capture is never replaced. KInvalidHandleValue on failure.
    virtual THandle CreateFile(const std::string& Name) = 0;
    // Starts a write of Count bytes at the record's position. True: completed, *Written set.
    // False with errno KErrorIoPending: in flight, finish it with GetOverlappedResult.
    // False otherwise: failed, nothing of the write counts.
    virtual bool WriteFile(THandle File, const void* Buffer, std::uint32_t Count,
                           std::uint32_t* Written, const TOverlapped& Overlapped) = 0;
    // Waits without a time limit for the pending write of the record.
    virtual bool GetOverlappedResult(THandle File, const TOverlapped& Overlapped,
                                     std::uint32_t* Transferred) = 0;
    virtual bool CloseHandle(THandle File) = 0;
    // Cuts the file (or extends it with zeros) to Size bytes.
    virtual bool SetEndOfFile(THandle File, std::uint64_t Size) = 0;
    // Returns once everything written to the file is on the disk.
    virtual bool FlushFileBuffers(THandle File) = 0;
    // Renames From to To in one step, replacing a file named To: a reader sees the old file or
    // the new one, never a part.
    virtual bool MoveFileEx(const std::string& From, const std::string& To) = 0;
    virtual bool DeleteFile(const std::string& Name) = 0;
    // Releases a data block handed over by the device library.
    virtual void LocalFree(void* Block) = 0;
};

// The most one write asks of the system; a capture's block goes out in chunks of this size.
inline constexpr std::uint32_t KMaxChunk = 65536;

// Writes Count bytes at the record's position in chunks of at most KMaxChunk, one at a time,
// advancing the position by each completed chunk. Returns 0, or the error code of the first
// failed write; the position then stays after the last completed chunk. The capture file and its
// description are both written this way, so a write that fails part-way means the same for both.
std::uint32_t DoWriteFile(TOsApi& Os, THandle File, const void* Buffer, std::uint32_t Count,
                          TOverlapped& Overlapped);

// The real services on POSIX: clock_gettime, localtime_r and gmtime_r, open/pwrite/close,
// ftruncate, fsync, rename, unlink, free.
class TPosixOsApi : public TOsApi {
public:
    std::int64_t QueryPerformanceFrequency() override;
    std::int64_t QueryPerformanceCounter() override;
    TLocalTime GetLocalTime() override;
    TLocalTime GetSystemTime() override;
    THandle CreateFile(const std::string& Name) override;
    bool WriteFile(THandle File, const void* Buffer, std::uint32_t Count, std::uint32_t* Written,
                   const TOverlapped& Overlapped) override;
    bool GetOverlappedResult(THandle File, const TOverlapped& Overlapped,
                             std::uint32_t* Transferred) override;
    bool CloseHandle(THandle File) override;
    bool SetEndOfFile(THandle File, std::uint64_t Size) override;
    bool FlushFileBuffers(THandle File) override;
    bool MoveFileEx(const std::string& From, const std::string& To) override;
    bool DeleteFile(const std::string& Name) override;
    void LocalFree(void* Block) override;
};

// The real services with every file a run names inside one folder, for programs that capture
// into a folder of the user's choice without changing the process's working folder.
class TFolderOsApi : public TPosixOsApi {
public:
    explicit TFolderOsApi(std::string Folder) : fFolder(std::move(Folder) + "/") {}
    THandle CreateFile(const std::string& Name) override;
    bool MoveFileEx(const std::string& From, const std::string& To) override;
    bool DeleteFile(const std::string& Name) override;
    // Name with the folder in front.
    std::string PathOf(const std::string& Name) const { return fFolder + Name; }

private:
    std::string fFolder;
};

// Whether Path names a folder (following links): where a program puts its captures.
bool IsFolder(const std::string& Path);
