// Numbers as grid files spell them: written as "%d" and "%.15e" print them,
// read as the C library's sscanf conversions "%s", "%d", "%hd" and "%le" take
// them, but without its locale and without a call per field.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>

namespace calvox {

// Longest text of one "%.15e" real ("-1.234567890123456e-308") and one "%d".
constexpr int max_real_chars = 24;
constexpr int max_int_chars = 11;

inline char* put_int(char* out, int32_t value)
{
    return std::to_chars(out, out + max_int_chars, value).ptr;
}

// The text of printf's "%.15e", infinities and NaN ("inf", "-nan") included.
inline char* put_real(char* out, double value)
{
    return std::to_chars(out, out + max_real_chars, value, std::chars_format::scientific, 15).ptr;
}

// Reads the fields of one line in order. Like sscanf on the line, it stops at a
// NUL byte; each field first skips white space. A field that does not convert,
// or an integer outside the range of its type, makes its reader return false.
class FieldScanner {
public:
    FieldScanner(const char* begin, const char* end) : p_(begin), end_(end) {}

    bool word();  // "%s", whose text is not kept
    bool int32(int32_t& value) { return integer_of_type(value); }
    bool int16(int16_t& value) { return integer_of_type(value); }
    bool real(double& value);

private:
    bool at_end() const { return p_ == end_ || *p_ == '\0'; }
    char peek() const { return at_end() ? '\0' : *p_; }
    void skip_space();
    bool integer(int64_t lo, int64_t hi, int64_t& value);

    template <class Int>
    bool integer_of_type(Int& value)
    {
        int64_t wide;
        if (!integer(std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), wide))
            return false;
        value = static_cast<Int>(wide);
        return true;
    }

    bool named_real();

    const char* p_;
    const char* end_;
};

}  // namespace calvox
