#include "io/fields.hpp"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace calvox {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// from_chars reports overflow and underflow alike and leaves the value alone,
// where sscanf gives an infinity or a zero; the C library decides those rare
// cases, in the C locale whatever the process's locale is.
double out_of_range_value(const char* begin, const char* end)
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string text(begin, end);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// The value of the longest prefix of [begin, end) that strtod would convert;
// false when there is none. The text has the shape that FieldScanner::real
// gathers: an optional sign, then a named value or a decimal or "0x" number.
bool convert_real(const char* begin, const char* end, double& value)
{
    const char* p = begin;
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+'))
        ++p;
    double magnitude = 0.0;
    std::from_chars_result result;
    if (end - p >= 2 && p[0] == '0' && lower(p[1]) == 'x') {
        result = std::from_chars(p + 2, end, magnitude, std::chars_format::hex);
        if (result.ec == std::errc::invalid_argument)
            result.ec = std::errc{};  // only the 0 before the x converts
    } else {
        result = std::from_chars(p, end, magnitude);
        if (result.ec == std::errc::invalid_argument)
            return false;
    }
    if (result.ec == std::errc::result_out_of_range) {
        value = out_of_range_value(begin, end);
        return true;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

void FieldScanner::skip_space()
{
    while (p_ != end_ && is_space(*p_))
        ++p_;
}

bool FieldScanner::word()
{
    skip_space();
    if (at_end())
        return false;
    while (!at_end() && !is_space(*p_))
        ++p_;
    return true;
}

bool FieldScanner::integer(int64_t lo, int64_t hi, int64_t& value)
{
    skip_space();
    const bool negative = peek() == '-';
    if (peek() == '-' || peek() == '+')
        ++p_;
    if (!is_digit(peek()))
        return false;
    // Digits past any 32-bit value only need to stay out of range.
    constexpr int64_t saturated = int64_t{1} << 40;
    int64_t magnitude = 0;
    for (; is_digit(peek()); ++p_) {
        if (magnitude < saturated)
            magnitude = magnitude * 10 + (*p_ - '0');
    }
    value = negative ? -magnitude : magnitude;
    return value >= lo && value <= hi;
}

// "nan", "inf" or "infinity" in any case; a word that starts like one but
// does not finish is no number at all.
bool FieldScanner::named_real()
{
    auto take = [this](const char* rest) {
        for (; *rest != '\0'; ++rest, ++p_) {
            if (lower(peek()) != *rest)
                return false;
        }
        return true;
    };
    if (lower(peek()) == 'n')
        return take("nan");
    if (!take("inf"))
        return false;
    return lower(peek()) != 'i' || take("inity");
}

// Gathers the characters that scanf's "%le" takes, which can run past what
// strtod then converts ("1.5e+" gives 1.5 and consumes all five), and
// converts them.
bool FieldScanner::real(double& value)
{
    skip_space();
    const char* const begin = p_;
    if (peek() == '-' || peek() == '+')
        ++p_;
    if (at_end())
        return false;
    const char* const number = p_;
    const char first = lower(*p_);
    if (first == 'n' || first == 'i')
        return named_real() && convert_real(begin, p_, value);

    bool hex = false, got_digit = false, got_dot = false, got_exponent = false;
    if (*p_ == '0') {
        ++p_;
        got_digit = true;
        if (lower(peek()) == 'x') {
            ++p_;
            hex = true;
            got_digit = false;  // the 0 of the prefix is no digit of the number
        }
    }
    const char exponent_mark = hex ? 'p' : 'e';
    for (; !at_end(); ++p_) {
        const char c = *p_;
        if (is_digit(c) || (hex && !got_exponent && is_hex_digit(c)))
            got_digit = true;
        else if (got_exponent && lower(p_[-1]) == exponent_mark && (c == '+' || c == '-'))
            continue;
        else if (got_digit && !got_exponent && lower(c) == exponent_mark)
            got_exponent = got_dot = true;
        else if (!got_dot && c == '.')
            got_dot = true;
        else
            break;
    }
    if (hex && p_ - number == 2)
        return false;  // "0x" alone is no number to scanf, though it is to strtod
    return convert_real(begin, p_, value);
}

}  // namespace calvox
