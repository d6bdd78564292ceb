// How a case reports a failed check: ThrowTestFailure raises a TestFailure carrying the check's text
// and its location, which the runner catches and records. Nothing between the two catches it.
#ifndef HALYARDUNITTESTING_TESTFAILURE_H
#define HALYARDUNITTESTING_TESTFAILURE_H

#include "Export.h"

#include <cstdint>
#include <exception>

namespace halyardunittesting {

// Where a check failed. Both texts are static: they live as long as the code that passed them.
struct LocationInfo {
    const char* function; // qualified name of the method holding the check
    const char* path;     // source path as the check names it
    int32_t line;         // line number as the check names it
};

// Raised by ThrowTestFailure. Copying it copies two pointers to static texts and never throws.
class HALYARDUNITTESTING_API TestFailure : public std::exception {
public:
    TestFailure(const char* text, LocationInfo location) noexcept;
    const char* what() const noexcept override; // the check's text
    LocationInfo Location() const noexcept { return location_; }

private:
    const char* text_;
    LocationInfo location_;
};

// Ends the running case: text is the failed check (a static text), location where it is.
[[noreturn]] HALYARDUNITTESTING_API void ThrowTestFailure(const char* text, LocationInfo location);

} // namespace halyardunittesting

#endif
