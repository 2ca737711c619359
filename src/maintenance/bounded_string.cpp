/*
 * Measures, appends and formats UTF-16 text within a given capacity. AppendBounded measures both
 * strings before it writes, so a refusal leaves the buffer untouched. FormatBounded writes as it
 * goes through a BoundedWriter, which notes an overflow and empties the buffer at the end if
 * anything failed.
 */
#include "maintenance/bounded_string.h"

#include <cstdarg>

namespace quarnfd {

size_t BoundedLength(const WCHAR* text, size_t capacity) {
    size_t length = 0;
    while (length < capacity && text[length] != 0) ++length;
    return length;
}

bool AppendBounded(WCHAR* buffer, size_t capacity, const WCHAR* text) {
    size_t start = BoundedLength(buffer, capacity);
    // No terminator in range; a capacity of 0 ends here too, before anything is read.
    if (start == capacity) return false;
    size_t room = capacity - start;  // characters left, the terminator's place included
    size_t added = BoundedLength(text, room);
    // With capacity 8 and 5 characters present, room is 3: two more fit beside the terminator, a
    // third makes added equal room.
    if (added == room) return false;
    for (size_t i = 0; i < added; ++i) buffer[start + i] = text[i];
    buffer[start + added] = 0;
    return true;
}

namespace {

// Writes characters one at a time and remembers whether any did not fit.
class BoundedWriter {
public:
    BoundedWriter(WCHAR* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void Put(WCHAR character) {
        // The + 1 holds back the place where Finish puts the terminator.
        if (length_ + 1 < capacity_) {
            buffer_[length_++] = character;
        } else {
            overflowed_ = true;
        }
    }

    void PutUnsigned(unsigned int value) {
        WCHAR digits[10];  // enough for 4294967295
        size_t count = 0;
        // Digits come lowest first, so 205 is stored as 5, 0, 2 and then put out backwards;
        // testing last gives 0 its one digit.
        do {
            digits[count++] = static_cast<WCHAR>(TEXT('0') + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) Put(digits[--count]);
    }

    // Terminates the text; on failure the buffer is left empty.
    bool Finish(bool formatValid) {
        bool succeeded = formatValid && !overflowed_;
        buffer_[succeeded ? length_ : 0] = 0;
        return succeeded;
    }

private:
    WCHAR* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool overflowed_ = false;
};

}  // namespace

bool FormatBounded(WCHAR* buffer, size_t capacity, const WCHAR* format, ...) {
    if (capacity == 0) return false;
    BoundedWriter writer(buffer, capacity);
    bool formatValid = true;
    va_list arguments;
    va_start(arguments, format);
    for (const WCHAR* cursor = format; formatValid && *cursor != 0; ++cursor) {
        if (*cursor != TEXT('%')) {
            writer.Put(*cursor);
            continue;
        }
        ++cursor;
        if (*cursor == TEXT('u')) {
            writer.PutUnsigned(va_arg(arguments, unsigned int));
        } else if (*cursor == TEXT('%')) {
            writer.Put(TEXT('%'));
        } else {
            // A lone % at the end lands here on the terminator; the loop tests formatValid before
            // *cursor, so nothing beyond is read.
            formatValid = false;
        }
    }
    va_end(arguments);
    return writer.Finish(formatValid);
}

}  // namespace quarnfd
