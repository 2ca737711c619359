// The bounded text routines: a result that does not fit fails and is never cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "maintenance/bounded_string.h"

namespace {

using quarnfd::AppendBounded;
using quarnfd::BoundedLength;
using quarnfd::FormatBounded;

// Fills the buffers beforehand, so that a write beyond the stated capacity shows up as a changed
// character.
constexpr WCHAR kUntouched = u'#';

struct AppendCase {
    const char* name;
    const char16_t* start;
    const char16_t* added;
    size_t capacity;
    bool fits;
};

// The capacity counts the terminator: abc and def need 6 + 1 = 7 and fit, while abc and defg need
// 8 and are refused.
TEST(BoundedStringTest, AppendFitsWithItsTerminatorOrLeavesTheBufferAsItWas) {
    const AppendCase cases[] = {
        {"fills the buffer exactly", u"abc", u"def", 7, true},
        {"one character too many", u"abc", u"defg", 7, false},
        {"empty start", u"", u"abcdef", 7, true},
        {"nothing added", u"abcdef", u"", 7, true},
        {"start already fills it", u"abcdef", u"x", 7, false},
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), kUntouched);
        std::u16string start = c.start;
        start.copy(buffer, start.size());
        buffer[start.size()] = 0;

        EXPECT_EQ(AppendBounded(buffer, c.capacity, c.added), c.fits);
        std::u16string expected = c.fits ? start + c.added : start;
        EXPECT_EQ(std::u16string(buffer), expected);
        // The array is larger than the capacity passed in, so an overrun would land in these
        // characters.
        for (size_t i = c.capacity; i < 16; ++i) EXPECT_EQ(buffer[i], kUntouched) << i;
    }
}

// Even adding nothing fails, because the end of the existing text cannot be found. BoundedLength
// then returns the capacity itself, so 4 here means that no terminator was seen.
TEST(BoundedStringTest, AppendRefusesABufferWithNoTerminatorWithinItsCapacity) {
    WCHAR buffer[4] = {u'a', u'b', u'c', u'd'};
    EXPECT_FALSE(AppendBounded(buffer, 4, u""));
    EXPECT_EQ(std::u16string(buffer, 4), u"abcd");
    EXPECT_EQ(BoundedLength(buffer, 4), 4u);
}

struct FormatCase {
    const char* name;
    const char16_t* format;
    unsigned int values[3];
    size_t capacity;
    bool fits;
    const char16_t* expected;  // empty on failure
};

// The first row makes 15 characters and needs exactly 16 with the terminator. 1, 2 and 34 make
// 1234, which needs 5 and not 4. A failure empties the text, unlike a refused append, which keeps
// it.
TEST(BoundedStringTest, FormatWritesPlainDecimalsOrAnEmptyText) {
    const FormatCase cases[] = {
        {"numbers and text", u"n-%u%u.%u", {0, 4294967295u, 7}, 16, true, u"n-04294967295.7"},
        {"exactly fills", u"%u%u%u", {1, 2, 3}, 4, true, u"123"},
        {"one character too many", u"%u%u%u", {1, 2, 34}, 4, false, u""},
        {"percent sign", u"100%%", {}, 8, true, u"100%"},
        {"a conversion it does not know", u"%s", {}, 16, false, u""},
        {"a lone percent at the end", u"abc%", {}, 16, false, u""},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), kUntouched);
        // Three values are passed in each row; a format with fewer conversions leaves the rest
        // unused.
        EXPECT_EQ(FormatBounded(buffer, c.capacity, c.format, c.values[0], c.values[1], c.values[2]),
                  c.fits);
        EXPECT_EQ(std::u16string(buffer), c.expected);
        for (size_t i = c.capacity; i < 16; ++i) EXPECT_EQ(buffer[i], kUntouched) << i;
    }
}

}  // namespace
