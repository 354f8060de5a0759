// Floating-point numbers as Go's strconv.FormatFloat writes them.
//
// Pure functions; any thread.
#pragma once

#include <string>

namespace qel::text {

// Appends `v` formatted like strconv.AppendFloat(v, fmt, prec, bitsize):
// `fmt` is 'e', 'E', 'f', 'g' or 'G'; `prec` -1 means the fewest digits that
// read back to the same value (of float32 when `bitsize` is 32). NaN and
// infinities print as "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double v, char fmt, int prec, int bitsize = 64);
std::string FormatFloat(double v, char fmt, int prec, int bitsize = 64);

}  // namespace qel::text
