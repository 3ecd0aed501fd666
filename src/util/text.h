// Decimal conversion of numbers read from text fields.
#pragma once

#include <cstdint>
#include <string_view>

// Skips leading white space, takes an optional sign and the decimal digits up to the
// first other character; no digits give 0. Saturates instead of overflowing.
int64_t ParseDecimal(std::string_view text);

// Case-insensitive comparison of two whole words (ASCII letters only).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
