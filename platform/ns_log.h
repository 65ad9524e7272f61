// NSLog: the system log. Each call formats one message and hands one record
// to the library's log gate (platform/library_log.h), which drops it unless
// the application asked for the library's log lines; on stderr a record
// reads "<local date and time with milliseconds> <process name>[<pid>:
// <thread id>] <message>", for example
//   2026-12-20 22:41:45.123 velmora_demo[1234:1240] Failed to start graph:
//   (null)
// followed by a newline (none is added when the message already ends in one).
//
// The format is printf's, checked against the actual argument types at run
// time instead of trusting them:
//   %@   an object: anything with a description() member (NSError, NSURL,
//        ...), directly, by pointer or by std::shared_ptr; a std::string,
//        std::string_view or C string; a number. nil (a null pointer of any
//        of these kinds, or nullptr) renders as "(null)".
//   %d %i %u %o %x %X %c %f %F %e %E %g %G %a %A %s %p %%, with printf's
//        flags, width, precision (also "*") and length modifiers, which
//        truncate or widen the value exactly as printf would for that type.
// An argument of another kind than its directive asks for is converted
// (a number printed by %s, an integer by %f); a missing argument renders as
// "(missing)"; surplus arguments are ignored; an unknown directive (and %n)
// is copied to the message as written. Nothing in a format or its arguments
// can crash the call.
//
// Thread-safe: records from different threads never interleave.
//
// ScopedLogCapture, for tests: while one lives, it also receives every
// message and full line logged by any thread, wherever the log gate sends
// them (also nowhere).
#ifndef VELMORA_PLATFORM_NS_LOG_H_
#define VELMORA_PLATFORM_NS_LOG_H_

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nslog_internal {

// One argument, as the formatter sees it.
struct LogArgument {
  enum class Kind { kNone, kSigned, kUnsigned, kDouble, kText, kPointer, kNil };
  Kind kind = Kind::kNone;
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  double doubleValue = 0;
  std::string text;
  const void* pointer = nullptr;
};

template <typename T>
concept Describable = requires(const T& object) {
  { object.description() } -> std::convertible_to<std::string>;
};

inline LogArgument Nil() {
  LogArgument argument;
  argument.kind = LogArgument::Kind::kNil;
  return argument;
}

inline LogArgument Text(std::string text) {
  LogArgument argument;
  argument.kind = LogArgument::Kind::kText;
  argument.text = std::move(text);
  return argument;
}

inline LogArgument MakeLogArgument(std::nullptr_t) { return Nil(); }
inline LogArgument MakeLogArgument(const char* text) {
  return text == nullptr ? Nil() : Text(text);
}
inline LogArgument MakeLogArgument(char* text) {
  return MakeLogArgument(static_cast<const char*>(text));
}
inline LogArgument MakeLogArgument(const std::string& text) {
  return Text(text);
}
inline LogArgument MakeLogArgument(std::string_view text) {
  return Text(std::string(text));
}

template <typename T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T> LogArgument
MakeLogArgument(T value) {
  LogArgument argument;
  if constexpr (std::is_enum_v<T>) {
    return MakeLogArgument(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    argument.kind = LogArgument::Kind::kDouble;
    argument.doubleValue = static_cast<double>(value);
  } else if constexpr (std::is_signed_v<T>) {
    argument.kind = LogArgument::Kind::kSigned;
    argument.signedValue = value;
  } else {
    argument.kind = LogArgument::Kind::kUnsigned;
    argument.unsignedValue = value;
  }
  return argument;
}

template <Describable T>
LogArgument MakeLogArgument(const T& object) {
  return Text(std::string(object.description()));
}

template <typename T>
LogArgument MakeLogArgument(T* pointer) {
  if (pointer == nullptr) return Nil();
  if constexpr (Describable<T>) {
    return MakeLogArgument(*pointer);
  } else {
    LogArgument argument;
    argument.kind = LogArgument::Kind::kPointer;
    argument.pointer = pointer;
    return argument;
  }
}

template <typename T>
LogArgument MakeLogArgument(const std::shared_ptr<T>& pointer) {
  return MakeLogArgument(pointer.get());
}

std::string FormatMessage(std::string_view format, const LogArgument* arguments,
                          std::size_t count);
void WriteRecord(const std::string& message);

}  // namespace nslog_internal

// The formatted message alone, with the rules of NSLog.
template <typename... Args>
std::string NSStringWithFormat(std::string_view format, const Args&... args) {
  const nslog_internal::LogArgument arguments[] = {
      nslog_internal::MakeLogArgument(args)..., {}};
  return nslog_internal::FormatMessage(format, arguments, sizeof...(Args));
}

template <typename... Args>
void NSLog(std::string_view format, const Args&... args) {
  nslog_internal::WriteRecord(NSStringWithFormat(format, args...));
}

class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // The messages logged so far, oldest first, without prefix or newline.
  std::vector<std::string> messages() const;
  // The full records as written to stderr, without the final newline.
  std::vector<std::string> lines() const;

 private:
  friend void nslog_internal::WriteRecord(const std::string& message);
  std::vector<std::string> messages_;
  std::vector<std::string> lines_;
};

#endif  // VELMORA_PLATFORM_NS_LOG_H_
