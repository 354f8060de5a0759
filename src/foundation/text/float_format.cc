/*
 * Appends a floating-point number as text in the layout Go uses for the letters e, f and g.
 * std::to_chars does the rounding; for e or f with an explicit precision its output is used
 * directly. Other finite values become a digit string with a decimal point position, which FormatE
 * or FormatF lays out, and the g form chooses between those two by the size of the exponent.
 */
#include "foundation/text/float_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace qel::text {
namespace {

// Decimal digits of a number: value = 0.d[0]d[1]...d[nd-1] * 10^dp.
struct Digits {
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Reads the digits of to_chars' scientific output ("-1.2345e+06").
void ReadScientific(std::string_view text, Digits& digits) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  digits.nd = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') digits.d[digits.nd++] = text[i];
  }
  int exp = std::atoi(std::string(text.substr(i + 1)).c_str());
  // Trailing zeros carry no information (Go's decimal type trims them).
  while (digits.nd > 0 && digits.d[digits.nd - 1] == '0') --digits.nd;
  // Scientific text has one digit before its point while Digits has none, hence the extra one:
  // "1.2345e+06" gives digits 12345 and dp 7, that is 0.12345 * 10^7.
  digits.dp = digits.nd == 0 ? 0 : exp + 1;
}

void FormatE(std::string& out, bool neg, const Digits& digits, int prec, char fmt) {
  if (neg) out += '-';
  out += digits.nd != 0 ? digits.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    // One digit stands before the point, so `prec` decimals use up to prec + 1 digits; the loop
    // below pads with zeros when there are fewer.
    const int m = std::min(digits.nd, prec + 1);
    if (i < m) {
      out.append(digits.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = digits.nd == 0 ? 0 : digits.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits, so 5 is written as "05".
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void FormatF(std::string& out, bool neg, const Digits& digits, int prec) {
  if (neg) out += '-';
  if (digits.dp > 0) {
    // Zeros fill the places between the last stored digit and the point: digits 12 with dp 4 give
    // "1200".
    int m = std::min(digits.nd, digits.dp);
    out.append(digits.d, static_cast<size_t>(m));
    for (; m < digits.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit at decimal place `i`, negative for zeros right after the point: digits
      // 12 with dp -1 give -1, 0, 1 and so "0.012".
      const int j = digits.dp + i - 1;
      out += (j >= 0 && j < digits.nd) ? digits.d[j] : '0';
    }
  }
}

}  // namespace

void AppendFloat(std::string& out, double v, char fmt, int prec, int bitsize) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Reads the sign bit because negative zero does not compare below zero; it is written as "-0".
  const bool neg = std::signbit(v);
  const char lower = static_cast<char>(fmt | 0x20);
  char buf[1200];
  if (prec >= 0 && (lower == 'e' || lower == 'f')) {
    // Explicit precision: the correctly rounded digits, laid out as Go does.
    const auto format = lower == 'e' ? std::chars_format::scientific : std::chars_format::fixed;
    // The cap on the precision keeps the longest fixed output, 309 integer digits plus sign, point
    // and 800 decimals, inside the buffer.
    auto r = std::to_chars(buf, buf + sizeof(buf), v, format, std::min(prec, 800));
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    const size_t start = out.size();
    out.append(text);
    if (fmt == 'E') {
      for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == 'e') out[i] = 'E';
      }
    }
    return;
  }
  Digits digits;
  const bool shortest = prec < 0;
  if (v == 0) {
    digits.nd = 0;
    digits.dp = 0;
  } else if (shortest) {
    // Narrowing first gives the shortest digits that identify the float: 0.1f yields 0.1, where
    // its exact double value would need 0.10000000149011612.
    auto r = bitsize == 32
                 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    ReadScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), digits);
  } else {  // 'g' with a precision
    // The limit keeps the digits within the 800 that Digits can hold. to_chars counts only digits
    // after the point, so it is passed one less.
    const int significant = std::min(prec == 0 ? 1 : prec, 790);
    auto r =
        std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, significant - 1);
    ReadScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), digits);
  }
  if (shortest) {
    switch (lower) {
      case 'e':
        prec = std::max(digits.nd - 1, 0);
        break;
      case 'f':
        // Just enough decimals to show every digit: 1234.5 has five digits and dp 4, so one; 1200
        // has two digits and dp 4, so none.
        prec = std::max(digits.nd - digits.dp, 0);
        break;
      default:
        prec = digits.nd;
        break;
    }
  }
  if (lower == 'e') {
    FormatE(out, neg, digits, prec, fmt);
    return;
  }
  if (lower == 'f') {
    FormatF(out, neg, digits, prec);
    return;
  }
  // 'g' / 'G'
  if (prec == 0) prec = 1;
  int eprec = prec;
  if (eprec > digits.nd && digits.nd >= digits.dp) eprec = digits.nd;
  // The shortest form switches to an exponent at a fixed size, not by its digit count: 100000
  // stays as it is and 1000000 becomes "1e+06".
  if (shortest) eprec = 6;
  const int exp = digits.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > digits.nd) prec = digits.nd;
    FormatE(out, neg, digits, prec - 1, fmt == 'G' ? 'E' : 'e');
    return;
  }
  // Limits the output to the digits present, so 1.5 at precision 6 is "1.5" and not "1.50000".
  if (prec > digits.dp) prec = digits.nd;
  FormatF(out, neg, digits, std::max(prec - digits.dp, 0));
}

std::string FormatFloat(double v, char fmt, int prec, int bitsize) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bitsize);
  return out;
}

}  // namespace qel::text
