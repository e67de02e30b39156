// The system's own text helpers: the float plain form, the quoted form and a
// small "{}" formatter (GCC 12 has no std::format).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace cloudcull_core::text {

// Shortest decimal digits that read back as the same double, positional,
// never an exponent: "10000", "0.5", "0.0000001", "-0", "inf", "-inf", "NaN".
std::string plain_float(double value);
void append_plain_float(std::string& out, double value);

// The text in double quotes, with a backslash before '"' and '\\', "\n",
// "\r", "\t" and "\0" for those four, "\u{...}" (hex code point) for every
// other character that is not printable ("\u{1b}", "\u{85}", "\u{2028}"), and
// "\x.." for each byte that starts no valid UTF-8 sequence ("\xff").
std::string quoted(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Printable as Python's str.isprintable() has it: not in the general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs (U+0020 excepted). The table
// behind it is made by scripts/make_printable_table.py.
bool is_printable(std::uint32_t code_point) noexcept;

// Decimal forms used by messages.
void append_unsigned(std::string& out, std::uint64_t v);
void append_signed(std::string& out, std::int64_t v);

// Fixed-point with exactly `decimals` digits after the point, correctly
// rounded from the double's exact value ("2.50", "0.00", 1.005 -> "1.00").
std::string fixed(double value, int decimals);

namespace detail {
inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
inline void append_arg(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void append_arg(std::string& out, double v) { append_plain_float(out, v); }
inline void append_arg(std::string& out, float v) { append_plain_float(out, v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_arg(std::string& out, T v) {
  append_unsigned(out, v);
}
template <std::signed_integral T>
  requires(!std::same_as<T, char>)
void append_arg(std::string& out, T v) {
  append_signed(out, v);
}

inline void format_rest(std::string& out, std::string_view pattern) { out.append(pattern); }

template <class First, class... Rest>
void format_rest(std::string& out, std::string_view pattern, const First& first,
                 const Rest&... rest) {
  const auto at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out.append(pattern);
    return;
  }
  out.append(pattern.substr(0, at));
  append_arg(out, first);
  format_rest(out, pattern.substr(at + 2), rest...);
}
}  // namespace detail

// Replaces each "{}" of `pattern`, left to right, with the next argument:
// strings as they are, integers in decimal, floating point in the plain form.
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  detail::format_rest(out, pattern, args...);
  return out;
}

}  // namespace cloudcull_core::text
