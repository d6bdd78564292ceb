// The first number in a file of /proc, for tests that set a limit relative to what the process or
// the system has now: /proc/self/statm (address space in pages), /proc/sys/vm/max_map_count.
#ifndef MEMORY_TESTS_PLATFORM_PROCNUMBERS_H
#define MEMORY_TESTS_PLATFORM_PROCNUMBERS_H

#include <cstdio>

// 0 when the file cannot be read or does not start with a number.
inline long FirstNumberIn(const char* path)
{
    long number = 0;
    if (std::FILE* file = std::fopen(path, "r")) {
        if (std::fscanf(file, "%ld", &number) != 1) {
            number = 0;
        }
        std::fclose(file);
    }
    return number;
}

#endif
