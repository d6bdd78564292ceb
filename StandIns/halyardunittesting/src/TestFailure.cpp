// The failure call of a check and the exception that carries the check's text and location to the
// runner.
#include <halyardunittesting/TestFailure.h>

namespace halyardunittesting {

TestFailure::TestFailure(const char* text, LocationInfo location) noexcept
    : text_(text != nullptr ? text : ""), location_(location)
{
}

const char* TestFailure::what() const noexcept { return text_; }

void ThrowTestFailure(const char* text, LocationInfo location) { throw TestFailure(text, location); }

} // namespace halyardunittesting
