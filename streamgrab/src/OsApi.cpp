#include <streamgrab/OsApi.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streamgrab {

int64_t TPosixOsApi::QueryPerformanceFrequency() {
    return 1'000'000'000;
}

int64_t TPosixOsApi::QueryPerformanceCounter() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TLocalTime TPosixOsApi::GetLocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

THandle TPosixOsApi::CreateFile(const std::string& Name) {
    const int fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    // The file is written front to back once; tell the kernel so it can write behind freely.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

bool TPosixOsApi::WriteFile(THandle File, const void* Buffer, uint32_t Count, uint32_t* Written,
                            const TOverlapped& Overlapped) {
    const int fd = static_cast<int>(File);
    const auto* bytes = static_cast<const char*>(Buffer);
    const auto start = static_cast<off_t>(Overlapped.Position());
    uint32_t done = 0;
    while (done < Count) {
        const ssize_t n = ::pwrite(fd, bytes + done, Count - done, start + done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const int error = n < 0 ? errno : ENOSPC;
        // A write either completes or counts for nothing: drop a partly written tail so the file
        // never holds bytes past the position of the last completed write.
        struct stat st {};
        if (done > 0 && ::fstat(fd, &st) == 0 && st.st_size == start + done) {
            (void)::ftruncate(fd, start);
        }
        errno = error;
        return false;
    }
    *Written = done;
    return true;
}

bool TPosixOsApi::GetOverlappedResult(THandle, const TOverlapped&, uint32_t*) {
    // Writes here complete before WriteFile returns, so there is never one to wait for.
    errno = EINVAL;
    return false;
}

bool TPosixOsApi::CloseHandle(THandle File) {
    return ::close(static_cast<int>(File)) == 0;
}

void TPosixOsApi::LocalFree(void* Block) {
    std::free(Block);
}

} // namespace streamgrab
