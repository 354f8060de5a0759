// Go-style message formatting: Sprintf and Errorf applying Go's verbs to C++
// values the way Go's fmt applies them to Go values.
//
// Supported: %v %s %d %q %T %w %x %X %t %f %F %e %E %g %G %b %o %c %%, with the
// flags '-', '+', '#', ' ', '0', a width and a precision (%04x, %.2f, %-10s).
// Arguments may be: bool; any integer or enum type; float (printed with
// float32 rules) and double; std::string, std::string_view, string literals;
// qel::Error (its message; %T its TypeName()); std::chrono durations (Go's
// time.Duration: %v/%s "1.5s", %d the nanosecond count); std::optional and
// smart pointers ("<nil>" when empty); sequences ("[a b c]") and maps with
// sorted keys ("map[k:v k2:v2]"); and types that provide one of these members:
//   void FormatGo(std::string& out, const text::Spec& spec) const;  // full control
//   std::string String() const;   // Go's Stringer: used for %v %s %q %x %X
// plus, for %T, `std::string TypeName() const` or
// `static constexpr std::string_view kTypeName = "pkg.Name";`.
// A verb that does not suit the value prints Go's "%!d(string=hi)"; missing
// and extra arguments print "%!d(MISSING)" and "%!(EXTRA int=1)".
//
// All functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "foundation/errors/error.h"

namespace qel::text {

// One directive: %[flags][width][.precision]verb.
struct Spec {
  char verb = 'v';
  bool minus = false;  // '-': pad on the right
  bool plus = false;   // '+': always print a sign
  bool sharp = false;  // '#': alternate form (0x prefix for %x)
  bool space = false;  // ' ': leave a space for a missing sign
  bool zero = false;   // '0': pad numbers with leading zeros
  int width = -1;      // -1 when absent
  int precision = -1;  // -1 when absent
};

class Arg;

// The Go-like name of a C++ type, as %T and JSON error messages print it:
// "bool", "int", "int64", "uint8", "float64", "string", "[]string",
// "map[string]int", "*T" for optional and pointers, "time.Duration" for
// std::chrono durations, "interface {}"-style names from kTypeName, and for
// other class types "pkg.Name" made from the C++ name (qel::config::Recipe
// gives "config.Recipe"). Go's int is 64-bit: C++ int prints as "int".
template <class T>
std::string TypeNameOf();

// "pkg.Name" from a C++ type (namespace path reduced to its last component).
std::string TypeNameFromTypeInfo(const std::type_info& type);

namespace internal {

void FormatBool(std::string& out, const Spec& spec, bool v);
void FormatSigned(std::string& out, const Spec& spec, int64_t v, const Arg& self);
void FormatUnsigned(std::string& out, const Spec& spec, uint64_t v, const Arg& self);
void FormatDouble(std::string& out, const Spec& spec, double v, int bitsize, const Arg& self);
void FormatString(std::string& out, const Spec& spec, std::string_view v, const Arg& self);
void FormatError(std::string& out, const Spec& spec, const Error& err, const Arg& self);
void FormatDuration(std::string& out, const Spec& spec, std::chrono::nanoseconds d,
                    const Arg& self);
void FormatNil(std::string& out, const Spec& spec);
// Go's "%!d(string=hi)".
void BadVerb(std::string& out, const Spec& spec, const Arg& self);

// The verbs that print a Stringer, an error or a duration as its text.
constexpr bool IsTextVerb(char verb) {
  return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
}

template <class T>
concept HasFormatGo = requires(const T& v, std::string& out, const Spec& spec) {
  v.FormatGo(out, spec);
};
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasTypeNameMethod = requires(const T& v) {
  { v.TypeName() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasStaticTypeName = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};
template <class T>
concept StringLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<T>;
template <class T>
concept Optional = requires(const T& v) {
  { v.has_value() } -> std::same_as<bool>;
  *v;
};
template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
void FormatValue(std::string& out, const Spec& spec, const T& v, const Arg& self);

struct ArgOps {
  void (*format)(std::string& out, const Spec& spec, const void* value, const Arg& self);
  std::string (*type_name)(const void* value);
  const Error* (*as_error)(const void* value);
};

template <class T>
std::string DynamicTypeName(const T& v) {
  if constexpr (HasTypeNameMethod<T>) {
    return v.TypeName();
  } else {
    return TypeNameOf<T>();
  }
}

template <class T>
inline constexpr ArgOps kOps = {
    [](std::string& out, const Spec& spec, const void* value, const Arg& self) {
      FormatValue(out, spec, *static_cast<const T*>(value), self);
    },
    [](const void* value) { return DynamicTypeName(*static_cast<const T*>(value)); },
    [](const void* value) -> const Error* {
      if constexpr (std::is_same_v<T, Error>) {
        return static_cast<const Error*>(value);
      } else {
        return nullptr;
      }
    },
};

}  // namespace internal

// A reference to one argument of Sprintf/Errorf. It refers to the caller's
// value, so it must not outlive the call it is passed to.
class Arg {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Arg>) Arg(const T& value)
      : value_(&value), ops_(&internal::kOps<T>) {}  // NOLINT: implicit

  // Appends the value formatted per `spec` (Go's rules for its kind).
  void Format(std::string& out, const Spec& spec) const { ops_->format(out, spec, value_, *this); }
  // The name %T prints.
  std::string TypeName() const { return ops_->type_name(value_); }
  // The error held, when the argument is a qel::Error.
  const Error* AsError() const { return ops_->as_error(value_); }

 private:
  const void* value_;
  const internal::ArgOps* ops_;
};

// Appends `arg` formatted per `spec`; the building block for FormatGo members
// that delegate to a value they hold.
inline void FormatArg(std::string& out, const Spec& spec, const Arg& arg) { arg.Format(out, spec); }

// Formats per Go's fmt.Sprintf rules (see the top of this file).
std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
void AppendfArgs(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const Arg list[] = {Arg(args)..., Arg(0)};  // the sentinel keeps the array non-empty
  return SprintfArgs(format, std::span<const Arg>(list, sizeof...(Args)));
}

template <class... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  const Arg list[] = {Arg(args)..., Arg(0)};
  AppendfArgs(out, format, std::span<const Arg>(list, sizeof...(Args)));
}

// Go's fmt.Errorf: the formatted message; when the format has %w and its
// argument is a qel::Error, the result wraps that error (Is finds it, TypeName
// is "*fmt.wrapError"); otherwise a plain error.
Error ErrorfArgs(std::string_view format, std::span<const Arg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const Arg list[] = {Arg(args)..., Arg(0)};
  return ErrorfArgs(format, std::span<const Arg>(list, sizeof...(Args)));
}

// The %v text of one value.
template <class T>
std::string FormatV(const T& value) {
  return Sprintf("%v", value);
}

// ---- implementation of the templates ----

template <class T>
std::string TypeNameOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::HasStaticTypeName<U>) {
    return std::string(U::kTypeName);
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, unsigned char>) {
    return "uint8";
  } else if constexpr (std::is_same_v<U, signed char>) {
    return "int8";
  } else if constexpr (std::is_same_v<U, short>) {
    return "int16";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) {
    return "int64";
  } else if constexpr (std::is_same_v<U, unsigned short>) {
    return "uint16";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>) {
    return "uint64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (internal::StringLike<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (internal::IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (internal::IsSmartPointer<U>::value) {
    return "*" + TypeNameOf<typename U::element_type>();
  } else if constexpr (internal::Optional<U>) {
    return "*" + TypeNameOf<typename U::value_type>();
  } else if constexpr (internal::MapLike<U>) {
    return "map[" + TypeNameOf<typename U::key_type>() + "]" +
           TypeNameOf<typename U::mapped_type>();
  } else if constexpr (std::ranges::range<U>) {
    return "[]" + TypeNameOf<std::ranges::range_value_t<U>>();
  } else {
    return TypeNameFromTypeInfo(typeid(U));
  }
}

namespace internal {

template <class T>
void FormatValue(std::string& out, const Spec& spec, const T& v, const Arg& self) {
  if constexpr (HasFormatGo<T>) {
    v.FormatGo(out, spec);
  } else if constexpr (std::is_same_v<T, Error>) {
    FormatError(out, spec, v, self);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (spec.verb == 'v' || spec.verb == 't') {
      FormatBool(out, spec, v);
    } else {
      BadVerb(out, spec, self);
    }
  } else if constexpr (StringLike<T>) {
    FormatString(out, spec, std::string_view(v), self);
  } else if constexpr (std::is_enum_v<T>) {
    FormatValue(out, spec, static_cast<std::underlying_type_t<T>>(v), self);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    FormatSigned(out, spec, static_cast<int64_t>(v), self);
  } else if constexpr (std::is_integral_v<T>) {
    FormatUnsigned(out, spec, static_cast<uint64_t>(v), self);
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatDouble(out, spec, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, self);
  } else if constexpr (IsDuration<T>::value) {
    FormatDuration(out, spec, std::chrono::duration_cast<std::chrono::nanoseconds>(v), self);
  } else if constexpr (HasStringMethod<T>) {
    if (IsTextVerb(spec.verb)) {
      FormatString(out, spec, std::string(v.String()), self);
    } else {
      BadVerb(out, spec, self);
    }
  } else if constexpr (IsSmartPointer<T>::value || Optional<T>) {
    bool present = false;
    if constexpr (IsSmartPointer<T>::value) {
      present = v != nullptr;
    } else {
      present = v.has_value();
    }
    if (!present) {
      FormatNil(out, spec);
    } else {
      Arg(*v).Format(out, spec);
    }
  } else if constexpr (MapLike<T>) {
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ' ';
      first = false;
      Arg(key).Format(out, spec);
      out += ':';
      Arg(value).Format(out, spec);
    }
    out += ']';
  } else if constexpr (std::ranges::range<T>) {
    using E = std::remove_cvref_t<std::ranges::range_value_t<T>>;
    if constexpr (std::is_same_v<E, uint8_t>) {
      if (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X') {
        std::string bytes(std::ranges::begin(v), std::ranges::end(v));
        FormatString(out, spec, bytes, self);
        return;
      }
    }
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ' ';
      first = false;
      Arg(element).Format(out, spec);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0,
                  "qel::text cannot format this type: give it a String() or FormatGo() member");
  }
}

}  // namespace internal
}  // namespace qel::text
