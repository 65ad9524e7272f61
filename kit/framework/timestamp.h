// Timestamps of packets and stream bounds.
//
// A Timestamp is a plain int64 value; 1000000 units make one second. The
// range values lie between Min() and Max(); the values below and above them
// are reserved for the runtime and carry fixed meanings:
//   Unset()             no timestamp was given (a default-constructed value)
//   Unstarted()         before any timestamp of a run
//   PreStream()         the one packet a stream may carry before all others
//   Min() .. Max()      ordinary packet timestamps
//   PostStream()        the one packet a stream may carry after all others
//   OneOverPostStream() bound of a stream that can receive no more packets
//   Done()              bound of a closed stream
// Arithmetic saturates: adding to a range value stays within [Min(), Max()],
// and the special values are left unchanged. Timestamps are values; they are
// safe to copy between threads.
#ifndef KIT_FRAMEWORK_TIMESTAMP_H_
#define KIT_FRAMEWORK_TIMESTAMP_H_

#include <compare>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace kit {

class Timestamp {
 public:
  static constexpr int64_t kTimestampUnitsPerSecond = 1000000;

  // Unset().
  constexpr Timestamp() : value_(std::numeric_limits<int64_t>::min()) {}
  explicit constexpr Timestamp(int64_t value) : value_(value) {}

  static constexpr Timestamp Unset() { return Timestamp(kMinInt64); }
  static constexpr Timestamp Unstarted() { return Timestamp(kMinInt64 + 1); }
  static constexpr Timestamp PreStream() { return Timestamp(kMinInt64 + 2); }
  static constexpr Timestamp Min() { return Timestamp(kMinInt64 + 3); }
  static constexpr Timestamp Max() { return Timestamp(kMaxInt64 - 3); }
  static constexpr Timestamp PostStream() { return Timestamp(kMaxInt64 - 2); }
  static constexpr Timestamp OneOverPostStream() {
    return Timestamp(kMaxInt64 - 1);
  }
  static constexpr Timestamp Done() { return Timestamp(kMaxInt64); }

  static Timestamp FromSeconds(double seconds);

  constexpr int64_t Value() const { return value_; }
  double Seconds() const;
  int64_t Microseconds() const { return value_; }

  // True for Min() .. Max().
  constexpr bool IsRangeValue() const {
    return value_ >= Min().value_ && value_ <= Max().value_;
  }
  // True for every value other than the range values.
  constexpr bool IsSpecialValue() const { return !IsRangeValue(); }
  // True for the timestamps a packet may carry: PreStream(), the range
  // values and PostStream().
  constexpr bool IsAllowedInStream() const {
    return value_ >= PreStream().value_ && value_ <= PostStream().value_;
  }

  // The smallest timestamp the next packet of a stream may carry after a
  // packet at this timestamp. A packet at PreStream(), Max() or PostStream()
  // admits no further packet (OneOverPostStream()); values below PreStream()
  // admit PreStream(); OneOverPostStream() and Done() stay as they are.
  Timestamp NextAllowedInStream() const;
  // The largest timestamp below this one that a packet may carry:
  // Unstarted() for PreStream() and below, PreStream() for Min(),
  // Max() for PostStream(), PostStream() for the two values above it.
  Timestamp PreviousAllowedInStream() const;

  // "Timestamp::Min()", "Timestamp::Done()", ... for the special values, the
  // number for range values.
  std::string DebugString() const;

  friend constexpr auto operator<=>(Timestamp a, Timestamp b) = default;
  friend constexpr bool operator==(Timestamp a, Timestamp b) = default;

  // Saturating arithmetic on range values (see the top of this file).
  Timestamp operator+(int64_t offset) const;
  Timestamp operator-(int64_t offset) const;
  Timestamp& operator+=(int64_t offset) { return *this = *this + offset; }
  Timestamp& operator-=(int64_t offset) { return *this = *this - offset; }
  Timestamp& operator++() { return *this += 1; }
  // The distance between two timestamps, saturated to the int64 range.
  int64_t operator-(Timestamp other) const;

 private:
  static constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

  int64_t value_;
};

std::ostream& operator<<(std::ostream& os, Timestamp timestamp);

}  // namespace kit

#endif  // KIT_FRAMEWORK_TIMESTAMP_H_
