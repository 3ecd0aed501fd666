// Decimal conversion of numbers read from text fields.
#include "util/text.h"

#include <limits>

namespace {
// The C locale's white-space set, independent of the current locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// ASCII only; every other byte compares unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

int64_t ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // value may reach kLimit + 1, the magnitude of INT64_MIN, so "-9223372036854775808" parses
  // exactly.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    // True exactly when value * 10 + digit would exceed kLimit + 1. Once value is saturated, every
    // further digit keeps it there.
    if (value > (kLimit + 1 - digit) / 10) {
      value = kLimit + 1;  // saturate; keeps going past the digits
      continue;
    }
    value = value * 10 + digit;
  }
  if (negative) {
    // Both saturated input and the exact 2^63 magnitude end here as INT64_MIN.
    if (value > kLimit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(value);
  }
  if (value > kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}
