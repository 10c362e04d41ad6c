#pragma once
// What this process holds right now, for tests that check nothing leaks: open descriptors and
// threads, read from /proc.

#include <dirent.h>

// Entries of a /proc folder, without "." and ".."; -1 when it cannot be read.
inline int CountEntries(const char* Dir) {
    DIR* D = opendir(Dir);
    if (D == nullptr) {
        return -1;
    }
    int N = 0;
    while (const dirent* E = readdir(D)) {
        if (E->d_name[0] != '.') {
            ++N;
        }
    }
    closedir(D);
    return N;
}

inline int OpenFds() {
    return CountEntries("/proc/self/fd");
}

inline int ThreadCount() {
    return CountEntries("/proc/self/task");
}
