/*
 * Turns a printf-style format and a list of typed arguments into text, then stamps that text and
 * hands it to the log gate. The parser walks the format once and gathers each directive's parts;
 * the argument's recorded kind decides how its value is read. A new directive is then built to
 * match the C type really passed, so snprintf never sees a mismatch. Writing and capturing share
 * one mutex, which also covers the list of live captures and the strings they have collected.
 */
#include "platform/ns_log.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/library_log.h"

namespace nslog_internal {
namespace {

using Kind = LogArgument::Kind;

// Widths and precisions above this are taken as this, so that no format can
// ask for an unbounded amount of memory.
constexpr int kMaxWidth = 1 << 16;

// One parsed directive. A width or precision of -1 means none was given, which differs from an
// explicit 0: "%.0f" drops the decimals, while "%f" prints six.
struct Directive {
  std::string flags;
  int width = -1;
  int precision = -1;
  std::string length;
  char conversion = 0;
};

// printf into a std::string.
template <typename T>
std::string PrintfOne(const std::string& directive, T value) {
  char small[128];
  // snprintf returns the full length without the terminator, even when the output was cut. A
  // result of 127 fits the 128-byte buffer; 128 does not, and is formatted again into a string
  // with one extra byte for the terminator.
  const int needed =
      std::snprintf(small, sizeof(small), directive.c_str(), value);
  if (needed < 0) return std::string();
  if (static_cast<std::size_t>(needed) < sizeof(small)) {
    return std::string(small, static_cast<std::size_t>(needed));
  }
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(out.data(), out.size(), directive.c_str(), value);
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

// Rebuilds directive text from its parts. Flags "-", width 8, precision 3, length "ll" and
// conversion 'd' give "%-8.3lld". The caller chooses the length to match the type it passes, not
// the one written in the format.
std::string DirectiveText(const Directive& d, const char* length,
                          char conversion) {
  std::string directive = "%" + d.flags;
  if (d.width >= 0) directive += std::to_string(d.width);
  if (d.precision >= 0) {
    directive.push_back('.');
    directive += std::to_string(d.precision);
  }
  directive += length;
  directive.push_back(conversion);
  return directive;
}

std::int64_t DoubleToInteger(double value) {
  // Converting a double that does not fit the integer type is undefined behaviour, so NaN,
  // infinities and values near or beyond the 64-bit limit (about 9.22e18) become 0.
  if (!std::isfinite(value) || value >= 9.2e18 || value <= -9.2e18) return 0;
  return static_cast<std::int64_t>(value);
}

// The value as printf's integer conversions would see it after the default
// promotions: a 64-bit pattern, whichever way the argument was signed.
std::uint64_t IntegerBits(const LogArgument& argument) {
  switch (argument.kind) {
    case Kind::kSigned:
      return static_cast<std::uint64_t>(argument.signedValue);
    case Kind::kUnsigned:
      return argument.unsignedValue;
    case Kind::kDouble:
      return static_cast<std::uint64_t>(DoubleToInteger(argument.doubleValue));
    case Kind::kPointer:
      return reinterpret_cast<std::uintptr_t>(argument.pointer);
    default:
      return 0;
  }
}

// Pointers, text, nil and missing arguments are not numbers, so numeric directives show them as
// text instead.
bool IsNumber(const LogArgument& argument) {
  return argument.kind == Kind::kSigned || argument.kind == Kind::kUnsigned ||
         argument.kind == Kind::kDouble;
}

double AsDouble(const LogArgument& argument) {
  switch (argument.kind) {
    case Kind::kSigned:
      return static_cast<double>(argument.signedValue);
    case Kind::kUnsigned:
      return static_cast<double>(argument.unsignedValue);
    case Kind::kDouble:
      return argument.doubleValue;
    default:
      return 0;
  }
}

// What %@ and %s show for an argument.
std::string AsText(const LogArgument& argument) {
  switch (argument.kind) {
    case Kind::kText:
      return argument.text;
    case Kind::kNil:
      return "(null)";
    case Kind::kSigned:
      return std::to_string(argument.signedValue);
    case Kind::kUnsigned:
      return std::to_string(argument.unsignedValue);
    case Kind::kDouble:
      return PrintfOne("%g", argument.doubleValue);
    case Kind::kPointer:
      return PrintfOne("%p", argument.pointer);
    case Kind::kNone:
      return "(missing)";
  }
  return std::string();
}

// Narrows to the type the length modifier names, then prints through long long. With "%hhd", 300
// becomes 44 (300 - 256); with no modifier the value is cut to int. Lengths other than "hh" and
// "h" keep all 64 bits.
std::string FormatSigned(const Directive& d, std::uint64_t bits) {
  std::int64_t value = static_cast<std::int64_t>(bits);
  if (d.length == "hh") {
    value = static_cast<signed char>(bits);
  } else if (d.length == "h") {
    value = static_cast<short>(bits);
  } else if (d.length.empty()) {
    value = static_cast<int>(bits);
  }
  return PrintfOne(DirectiveText(d, "ll", d.conversion),
                   static_cast<long long>(value));
}

// The unsigned twin of FormatSigned. An argument of -1 arrives as 64 one bits, so "%x" prints
// ffffffff, "%hhx" prints ff and "%llx" prints sixteen f digits.
std::string FormatUnsigned(const Directive& d, std::uint64_t bits) {
  std::uint64_t value = bits;
  if (d.length == "hh") {
    value = static_cast<unsigned char>(bits);
  } else if (d.length == "h") {
    value = static_cast<unsigned short>(bits);
  } else if (d.length.empty()) {
    value = static_cast<unsigned int>(bits);
  }
  return PrintfOne(DirectiveText(d, "ll", d.conversion),
                   static_cast<unsigned long long>(value));
}

// Picks the formatting by conversion and argument kind. A break means the pair does not match, and
// control falls to the text form at the end, so a string given to "%d" is still shown.
std::string FormatArgument(const Directive& d, const LogArgument& argument) {
  const bool number = IsNumber(argument);
  switch (d.conversion) {
    case 'd':
    case 'i':
      if (!number) break;
      return FormatSigned(d, IntegerBits(argument));
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      if (!number && argument.kind != Kind::kPointer) break;
      return FormatUnsigned(d, IntegerBits(argument));
    case 'c':
      if (!number) break;
      // PrintfOne builds its result from the returned length, so a character value of 0 stays in
      // the message as a byte instead of ending it.
      return PrintfOne(
          DirectiveText(d, "", 'c'),
          static_cast<int>(static_cast<unsigned char>(IntegerBits(argument))));
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (!number) break;
      return PrintfOne(DirectiveText(d, "", d.conversion), AsDouble(argument));
    case 'p':
      // A nil argument carries a null pointer, so it prints as printf shows a null pointer, not as
      // "(null)" text chosen by AsText.
      if (argument.kind == Kind::kPointer || argument.kind == Kind::kNil) {
        return PrintfOne(DirectiveText(d, "", 'p'), argument.pointer);
      }
      if (number) {
        return PrintfOne(
            DirectiveText(d, "", 'p'),
            reinterpret_cast<const void*>(
                static_cast<std::uintptr_t>(IntegerBits(argument))));
      }
      break;
    default:
      break;
  }
  // %s, %@, and every directive given an argument it cannot show as asked.
  Directive text = d;
  // Precision cuts a string, which is meant only for "%s": "%.3s" of "abcdef" gives "abc", but
  // "%.2f" given "hello" must show the whole word. Width is kept in both cases.
  if (d.conversion != 's') text.precision = -1;
  // Only '-' is defined for a string conversion; flags such as '0' or '+' would make the printf
  // call undefined.
  text.flags.erase(std::remove_if(text.flags.begin(), text.flags.end(),
                                  [](char c) { return c != '-'; }),
                   text.flags.end());
  return PrintfOne(DirectiveText(text, "", 's'), AsText(argument).c_str());
}

bool IsConversion(char c) {
  static constexpr std::string_view kConversions = "diuoxXcfFeEgGaAsp@";
  return kConversions.find(c) != std::string_view::npos;
}

}  // namespace

// Consumes arguments strictly from left to right: a "*" width first, then a "*" precision, then
// the value itself. The array may hold more entries than count; those past count are not read.
std::string FormatMessage(std::string_view format, const LogArgument* arguments,
                          std::size_t count) {
  std::string out;
  std::size_t next = 0;
  // A default argument has kind kNone, which is what makes AsText answer "(missing)". Taking past
  // the end returns it again without advancing.
  static const LogArgument kMissing;
  auto take = [&]() -> const LogArgument& {
    return next < count ? arguments[next++] : kMissing;
  };
  // A "*" width or precision; nullopt when the argument is not a number.
  auto takeInt = [&]() -> std::optional<int> {
    const LogArgument& argument = take();
    if (!IsNumber(argument)) return std::nullopt;
    const auto value = static_cast<std::int64_t>(IntegerBits(argument));
    // The clamp bounds the memory a width can ask for and keeps the value inside int, so the
    // std::abs applied to a width cannot overflow.
    return static_cast<int>(
        std::clamp<std::int64_t>(value, -kMaxWidth, kMaxWidth));
  };
  auto readNumber = [&](std::size_t& i) {
    int value = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // Capping at each digit keeps the sum within int however long the number is: the largest
      // intermediate value is 65536 * 10 + 9. No digits at all give 0, so "%.f" means precision 0.
      value = std::min(kMaxWidth, value * 10 + (format[i] - '0'));
      ++i;
    }
    return value;
  };

  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Kept so that a directive that turns out to be unknown can be copied from its percent sign
    // onward.
    const std::size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Directive d;
    // Flags are read before the width, so in "%05d" the 0 becomes a flag and the width is 5.
    while (i < format.size() && std::string_view("-+ #0'").find(format[i]) !=
                                    std::string_view::npos) {
      d.flags.push_back(format[i++]);
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (std::optional<int> width = takeInt()) {
        // A negative "*" width means left alignment, as in printf.
        if (*width < 0) d.flags.push_back('-');
        d.width = std::abs(*width);
      }
    } else if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      d.width = readNumber(i);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        // A negative "*" precision counts as none, as in printf.
        d.precision = takeInt().value_or(-1);
      } else {
        d.precision = readNumber(i);
      }
    }
    while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) !=
                                    std::string_view::npos) {
      d.length.push_back(format[i++]);
    }
    if (d.length == "q") d.length = "ll";
    if (i >= format.size() || !IsConversion(format[i])) {
      // Unknown or unfinished: copy it as written, including its character.
      const std::size_t end = std::min(format.size(), i + 1);
      out.append(format.substr(start, end - start));
      i = end;
      continue;
    }
    d.conversion = format[i++];
    out += FormatArgument(d, take());
  }
  return out;
}

namespace {

// A function-local static is built on first use, so logging from another file's static initialiser
// finds it ready.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds plain pointers that it does not own; touch the list only while holding LogMutex.
std::vector<ScopedLogCapture*>& Captures() {
  static std::vector<ScopedLogCapture*> captures;
  return captures;
}

std::string RecordPrefix() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  char when[64];
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);
  char prefix[256];
  // Integer division turns nanoseconds into whole milliseconds: 123456789 becomes 123, padded to
  // three digits. snprintf cuts a prefix that would overrun the buffer.
  std::snprintf(prefix, sizeof(prefix), "%s.%03ld %s[%d:%ld] ", when,
                now.tv_nsec / 1000000, program_invocation_short_name,
                static_cast<int>(getpid()),
                static_cast<long>(syscall(SYS_gettid)));
  return prefix;
}

}  // namespace

void WriteRecord(const std::string& message) {
  std::string line = RecordPrefix() + message;
  // Removes a single trailing newline, since the gate adds one on stderr. A message ending in two
  // newlines keeps the first.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::string text = message;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard<std::mutex> lock(LogMutex());
  // Captures are filled before the gate is asked, so they do not depend on whether it drops the
  // record.
  for (ScopedLogCapture* capture : Captures()) {
    capture->messages_.push_back(text);
    capture->lines_.push_back(line);
  }
  // Under the lock, so that records from different threads never
  // interleave.
  velmora_log::WriteRecord(text, line);
}

}  // namespace nslog_internal

ScopedLogCapture::ScopedLogCapture() {
  std::lock_guard<std::mutex> lock(nslog_internal::LogMutex());
  // Registers this object's address, which must stay fixed until the destructor removes it; the
  // deleted copy operations help keep that true.
  nslog_internal::Captures().push_back(this);
}

ScopedLogCapture::~ScopedLogCapture() {
  // Waits for a record in progress, so WriteRecord cannot append to a capture that is being
  // destroyed.
  std::lock_guard<std::mutex> lock(nslog_internal::LogMutex());
  auto& captures = nslog_internal::Captures();
  captures.erase(std::remove(captures.begin(), captures.end(), this),
                 captures.end());
}

std::vector<std::string> ScopedLogCapture::messages() const {
  // Returns a copy made under the lock; a reference would be read while other threads append to
  // the vector.
  std::lock_guard<std::mutex> lock(nslog_internal::LogMutex());
  return messages_;
}

std::vector<std::string> ScopedLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(nslog_internal::LogMutex());
  return lines_;
}
