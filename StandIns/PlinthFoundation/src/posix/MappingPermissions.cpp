// MappingIsWritable: finds the mapping that holds an address in /proc/self/maps and reads its
// write permission. Slow (a file read per call); only IsValidAddress with its flag set uses it.
#include "ReadProbes.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace Plinth::detail {

namespace {

// Scans the text of /proc/self/maps one character at a time, so that a line of any length fits.
// Each line opens with "start-end perms", both addresses in hex; the rest of the line is skipped.
struct MapsScanner {
    enum class Field { Start, End, Perms, Rest };

    std::uintptr_t target = 0;
    Field field = Field::Start;
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    unsigned permIndex = 0; // characters of the perms field seen so far on this line
    bool found = false;     // true once the line holding target has been read
    bool writable = false;  // its 'w' permission; meaningful once found

    static int HexValue(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    void Feed(char c)
    {
        switch (field) {
        case Field::Start:
            if (c == '-') {
                field = Field::End;
            } else if (const int v = HexValue(c); v >= 0) {
                start = (start << 4) | static_cast<std::uintptr_t>(v);
            }
            break;
        case Field::End:
            if (c == ' ') {
                field = Field::Perms;
            } else if (const int v = HexValue(c); v >= 0) {
                end = (end << 4) | static_cast<std::uintptr_t>(v);
            }
            break;
        case Field::Perms:
            // perms is "rwxp": the write permission is the second character.
            if (permIndex == 1 && start <= target && target < end) {
                found = true;
                writable = (c == 'w');
            }
            if (++permIndex == 4) {
                field = Field::Rest;
            }
            break;
        case Field::Rest:
            break;
        }
        if (c == '\n') {
            field = Field::Start;
            start = end = 0;
            permIndex = 0;
        }
    }
};

} // namespace

bool MappingIsWritable(const void* address) noexcept
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    MapsScanner scanner;
    scanner.target = reinterpret_cast<std::uintptr_t>(address);
    char buffer[4096];
    while (!scanner.found) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        for (ssize_t i = 0; i < n && !scanner.found; ++i) {
            scanner.Feed(buffer[i]);
        }
    }
    close(fd);
    return scanner.found && scanner.writable;
}

} // namespace Plinth::detail
