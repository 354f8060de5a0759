/*
 * Turns a format string and a list of type-erased arguments into text by the rules of Go's fmt.
 * The three entry points at the end share one parser, which reads each directive into a Spec and
 * passes it to the next argument's Format. That call usually lands in one of the internal
 * formatters, which builds the text for its kind of value and leaves the width mainly to the
 * padding helpers. A verb that does not suit the value, or a missing or extra argument, is
 * reported inside the output text, not as a failure. Output is appended to the caller's string,
 * and no state is kept between calls.
 */
#include "foundation/text/format.h"

#include <cxxabi.h>

#include <cstdlib>
#include <vector>

#include "foundation/text/duration.h"
#include "foundation/text/float_format.h"
#include "foundation/text/quote.h"
#include "foundation/text/utf8.h"

namespace qel::text {
namespace {

// Widths are measured in runes, not bytes, so a two-byte character such as é takes one column. The
// loop relies on DecodeRune reporting a size of at least one for non-empty input.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    ++n;
  }
  return n;
}

// A negative or zero `n` means the text already fills the width. Nothing is ever cut to fit.
void WritePadding(std::string& out, int n, const Spec& spec) {
  if (n <= 0) return;
  out.append(static_cast<size_t>(n), spec.zero && !spec.minus ? '0' : ' ');
}

// Go's fmt.pad: `text` padded with spaces (or zeros) to the width.
void Pad(std::string& out, const Spec& spec, std::string_view text) {
  if (spec.width <= 0) {
    out.append(text);
    return;
  }
  const int width = static_cast<int>(RuneCount(text));
  if (spec.minus) {
    out.append(text);
    // A fresh Spec with `minus` set forces spaces here: zeros after a number would change its
    // value.
    WritePadding(out, spec.width - width, Spec{.minus = true});
  } else {
    WritePadding(out, spec.width - width, spec);
    out.append(text);
  }
}

// For text that must not be zero-filled: names, "<nil>", infinities, and integers, whose zeros are
// already in place by the time they get here.
void PadSpaces(std::string& out, const Spec& spec, std::string_view text) {
  Spec s = spec;
  s.zero = false;
  Pad(out, s, text);
}

// Go's fmtInteger.
void FormatInteger(std::string& out, const Spec& spec, uint64_t u, bool negative, int base,
                   char verb) {
  // The number is built backwards in `buf`, lowest digit first, then prefix and sign, and is
  // reversed at the end. That is why the prefixes below are spelled "x0" and "b0".
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  int prec = 0;
  if (spec.precision >= 0) {
    prec = spec.precision;
    // An explicit precision of zero prints the value 0 as no digits at all, leaving just the width
    // in spaces.
    if (prec == 0 && u == 0) {
      WritePadding(out, spec.width, Spec{});
      return;
    }
  } else if (spec.zero && !spec.minus && spec.width > 0) {
    // Zero padding is turned into a minimum digit count, so the zeros go between the sign and the
    // digits. With %06d and -42, `prec` becomes 5, the digits "00042" and the result "-00042". An
    // explicit precision takes the branch above, and the zero flag then has no effect.
    prec = spec.width;
    if (negative || spec.plus || spec.space) --prec;
  }
  std::string buf;
  do {
    buf += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (spec.sharp) {
    // The leading digit is at the back of `buf`. If precision or padding already made it 0, no
    // second octal zero is added. The value 8 gives "010".
    if (base == 8 && buf.back() != '0') buf += '0';
    if (base == 16) buf += verb == 'X' ? "X0" : "x0";
    if (base == 2) buf += "b0";
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (spec.plus) {
    buf += '+';
  } else if (spec.space) {
    buf += ' ';
  }
  std::string text(buf.rbegin(), buf.rend());
  PadSpaces(out, spec, text);
}

void FormatRune(std::string& out, const Spec& spec, uint64_t r, char verb) {
  std::string text;
  // A value above the Unicode range becomes U+FFFD for %c and %q, while %U below prints the full
  // value from `r`.
  const char32_t rune = r > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(r);
  if (verb == 'c') {
    AppendRune(text, rune);
  } else if (verb == 'U') {
    text = "U+";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex;
    // Pads to at least four digits, so 0x41 prints as "U+0041". The size test also keeps the loop
    // going for r = 0.
    for (uint64_t v = r; v != 0 || hex.size() < 4; v >>= 4) hex += kHex[v & 0xF];
    text.append(hex.rbegin(), hex.rend());
  } else {  // 'q': Go's strconv.QuoteRune
    std::string utf8;
    AppendRune(utf8, rune);
    if (rune == '\'') {
      text = "'\\''";
    } else {
      std::string quoted = Quote(utf8);
      // Reuses the double-quoted form by swapping its outer quotes. The two quote characters need
      // care: ' must gain a backslash, handled above, and " must lose the one that Quote gave it.
      std::string inner = quoted.substr(1, quoted.size() - 2);
      if (inner == "\\\"") inner = "\"";
      text = "'" + inner + "'";
    }
  }
  PadSpaces(out, spec, text);
}

void FormatHexString(std::string& out, const Spec& spec, std::string_view s, char verb) {
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t length = s.size();
  // For hex output the precision limits the input bytes, not the digits printed: %.2x of "abc"
  // gives "6162".
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < length) {
    length = static_cast<size_t>(spec.precision);
  }
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (spec.space && i > 0) text += ' ';
    // With the space flag each byte gets its own prefix, otherwise only the first does: "hi" gives
    // "0x68 0x69" for %# x and "0x6869" for %#x.
    if (spec.sharp && (spec.space || i == 0)) text += verb == 'X' ? "0X" : "0x";
    const auto c = static_cast<unsigned char>(s[i]);
    text += digits[c >> 4];
    text += digits[c & 0xF];
  }
  Pad(out, spec, text);
}

// Truncates to `precision` runes when set.
std::string_view Truncate(std::string_view s, int precision) {
  // Steps over whole runes so that a multi-byte character is never split. The result is a view
  // into `s` and lives no longer than it does.
  if (precision < 0) return s;
  size_t i = 0;
  for (int n = 0; n < precision && i < s.size(); ++n) {
    i += static_cast<size_t>(DecodeRune(s.substr(i)).size);
  }
  return s.substr(0, i);
}

}  // namespace

std::string TypeNameFromTypeInfo(const std::type_info& type) {
  int status = 0;
  // The demangler allocates the buffer with malloc, so it is copied into `name` and then released
  // with free, which also accepts the null returned on failure.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  // Template arguments go before the split, since they may contain "::" themselves: a::b::C<x::Y>
  // is cut to a::b::C and yields "b.C".
  if (auto angle = name.find('<'); angle != std::string::npos) name.resize(angle);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t sep = name.find("::", start);
    std::string part =
        name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (!part.empty() && part != "(anonymous namespace)") parts.push_back(std::move(part));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  if (parts.empty()) return name;
  if (parts.size() == 1) return parts[0];
  return parts[parts.size() - 2] + "." + parts.back();
}

namespace internal {

void FormatBool(std::string& out, const Spec& spec, bool v) {
  PadSpaces(out, spec, v ? "true" : "false");
}

namespace {

// Go's fmtInteger verbs for an integer given as its magnitude and sign.
void FormatIntegerVerb(std::string& out, const Spec& spec, uint64_t magnitude, bool negative,
                       const Arg& self) {
  switch (spec.verb) {
    case 'v':
    case 'd':
      FormatInteger(out, spec, magnitude, negative, 10, 'd');
      break;
    case 'b':
      FormatInteger(out, spec, magnitude, negative, 2, 'b');
      break;
    case 'o':
    case 'O':
      FormatInteger(out, spec, magnitude, negative, 8, spec.verb);
      break;
    case 'x':
    case 'X':
      FormatInteger(out, spec, magnitude, negative, 16, spec.verb);
      break;
    case 'c':
    case 'q':
    case 'U':
      // A negative rune is the two's complement bit pattern, as Go's uint64(v).
      FormatRune(out, spec, negative ? 0 - magnitude : magnitude, spec.verb);
      break;
    default:
      BadVerb(out, spec, self);
  }
}

}  // namespace

void FormatSigned(std::string& out, const Spec& spec, int64_t v, const Arg& self) {
  const bool negative = v < 0;
  // Negating in unsigned arithmetic keeps the smallest int64 well defined: its magnitude, 2^63,
  // does not fit in int64_t.
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  FormatIntegerVerb(out, spec, u, negative, self);
}

void FormatUnsigned(std::string& out, const Spec& spec, uint64_t v, const Arg& self) {
  FormatIntegerVerb(out, spec, v, false, self);
}

void FormatDouble(std::string& out, const Spec& spec, double v, int bitsize, const Arg& self) {
  char fmt = spec.verb;
  int prec = -1;
  switch (spec.verb) {
    case 'v':
      fmt = 'g';
      break;
    case 'g':
    case 'G':
      break;
    case 'f':
    case 'F':
      fmt = 'f';
      prec = 6;
      break;
    case 'e':
    case 'E':
      prec = 6;
      break;
    default:
      BadVerb(out, spec, self);
      return;
  }
  if (spec.precision >= 0) prec = spec.precision;
  // Gives `num` a sign at index 0 in every case, which the steps below depend on. 1.5 becomes
  // "+1.5"; -1.5 first becomes "+-1.5" and then loses the extra plus.
  std::string num = "+";
  AppendFloat(num, v, fmt, prec, bitsize);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (spec.space && num[0] == '+' && !spec.plus) num[0] = ' ';
  // Infinities and NaN are padded with spaces even under the zero flag. NaN also drops its sign
  // unless a plus or space flag asks for one.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !spec.space && !spec.plus) num.erase(0, 1);
    PadSpaces(out, spec, num);
    return;
  }
  if (spec.plus || num[0] != '+') {
    // The sign has to come before the zeros: %08.2f of -3.14159 has "-3.14", five characters, so
    // three zeros go in after the sign to give "-0003.14".
    if (spec.zero && !spec.minus && spec.width > static_cast<int>(num.size())) {
      out += num[0];
      out.append(static_cast<size_t>(spec.width) - num.size(), '0');
      out.append(num, 1);
      return;
    }
    Pad(out, spec, num);
    return;
  }
  // A positive number without a sign flag sheds the helper "+" before padding, so it does not
  // count towards the width.
  Pad(out, spec, std::string_view(num).substr(1));
}

void FormatString(std::string& out, const Spec& spec, std::string_view v, const Arg& self) {
  switch (spec.verb) {
    case 'v':
    case 's':
      Pad(out, spec, Truncate(v, spec.precision));
      break;
    case 'q':
      Pad(out, spec, Quote(Truncate(v, spec.precision)));
      break;
    case 'x':
    case 'X':
      FormatHexString(out, spec, v, spec.verb);
      break;
    default:
      BadVerb(out, spec, self);
  }
}

void FormatError(std::string& out, const Spec& spec, const Error& err, const Arg& self) {
  Spec s = spec;
  // %w prints like %v. The wrapping itself is recorded in DoPrintf, not here.
  if (s.verb == 'w') s.verb = 'v';
  if (IsTextVerb(s.verb)) {
    FormatString(out, s, err.Message(), self);
  } else {
    BadVerb(out, spec, self);
  }
}

void FormatDuration(std::string& out, const Spec& spec, std::chrono::nanoseconds d,
                    const Arg& self) {
  if (IsTextVerb(spec.verb)) {
    FormatString(out, spec, text::FormatDuration(d), self);
  } else {
    // Verbs that are not text verbs act on the nanosecond count, so %d of 1.5s prints 1500000000.
    FormatSigned(out, spec, d.count(), self);
  }
}

void FormatNil(std::string& out, const Spec& spec) { PadSpaces(out, spec, "<nil>"); }

void BadVerb(std::string& out, const Spec& spec, const Arg& self) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += self.TypeName();
  out += '=';
  // The default Spec has verb 'v' and no width. The formatters above accept 'v', so this nested
  // call does not come back here.
  self.Format(out, Spec{});
  out += ')';
}

}  // namespace internal

namespace {

// Go's doPrintf. `wrapped` (Errorf only) receives the %w argument.
void DoPrintf(std::string& out, std::string_view format, std::span<const Arg> args,
              const Error** wrapped, bool* wrap_failed) {
  // `arg_num` is the next unused argument. It moves only when a verb consumes one, and whatever
  // remains at the end is reported as extra.
  size_t arg_num = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    Spec spec;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // A minus flag cancels zero padding in whichever order the two appear.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] >= '0' && format[i] <= '9') {
      spec.width = 0;
      // Stops accumulating once the value reaches a million, so it peaks at 9,999,999 and cannot
      // overflow an int. The precision loop below has the same bound.
      while (i < end && format[i] >= '0' && format[i] <= '9' && spec.width < 1'000'000) {
        spec.width = spec.width * 10 + (format[i++] - '0');
      }
    }
    if (i < end && format[i] == '.') {
      ++i;
      // A dot with no digits after it means precision 0, not an absent one: %.f prints no
      // decimals.
      spec.precision = 0;
      while (i < end && format[i] >= '0' && format[i] <= '9' && spec.precision < 1'000'000) {
        spec.precision = spec.precision * 10 + (format[i++] - '0');
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    const auto rune = DecodeRune(format.substr(i));
    const std::string_view verb_text = format.substr(i, static_cast<size_t>(rune.size));
    i += static_cast<size_t>(rune.size);
    if (rune.rune == '%') {
      out += '%';
      continue;
    }
    spec.verb = rune.rune < 0x80 ? static_cast<char>(rune.rune) : '?';
    if (arg_num >= args.size()) {
      out += "%!";
      out.append(verb_text);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[arg_num++];
    // Spec holds the verb in a single char, so a non-ASCII verb is reported here from its original
    // bytes instead of through BadVerb.
    if (rune.rune >= 0x80) {
      out += "%!";
      out.append(verb_text);
      out += '(';
      out += arg.TypeName();
      out += '=';
      arg.Format(out, Spec{});
      out += ')';
      continue;
    }
    if (spec.verb == 'T') {
      PadSpaces(out, spec, arg.TypeName());
      continue;
    }
    if (spec.verb == 'w') {
      const Error* err = arg.AsError();
      // The null test on `wrapped` must stay ahead of the dereferences, since Sprintf and Appendf
      // pass null for both pointers. A failure also clears an earlier success and is remembered,
      // so "%w %w" with two errors wraps neither.
      if (err == nullptr || wrapped == nullptr || *wrapped != nullptr || *wrap_failed) {
        // As Go 1.19: %w outside Errorf, on a non-error, or a second time.
        if (wrapped != nullptr) {
          *wrapped = nullptr;
          *wrap_failed = true;
        }
        internal::BadVerb(out, spec, arg);
        continue;
      }
      *wrapped = err;
      spec.verb = 'v';
    }
    arg.Format(out, spec);
  }
  if (arg_num < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out += ", ";
      out += args[k].TypeName();
      out += '=';
      args[k].Format(out, Spec{});
    }
    out += ')';
  }
}

}  // namespace

void AppendfArgs(std::string& out, std::string_view format, std::span<const Arg> args) {
  DoPrintf(out, format, args, nullptr, nullptr);
}

std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  DoPrintf(out, format, args, nullptr, nullptr);
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  const Error* wrapped = nullptr;
  bool wrap_failed = false;
  DoPrintf(out, format, args, &wrapped, &wrap_failed);
  // Null here means either that the format had no %w or that one of them failed. The message is
  // kept in both cases.
  if (wrapped == nullptr) return Error(std::move(out));
  return Error(std::move(out), *wrapped);
}

}  // namespace qel::text
