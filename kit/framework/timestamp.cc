/*
 * Implements conversion, stepping and arithmetic on the ordered int64 values, treating the
 * reserved values at both ends apart so that ordinary results do not run into them. Subtracting an
 * offset goes through addition, which does the saturating.
 */
#include "kit/framework/timestamp.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"

namespace kit {

Timestamp Timestamp::FromSeconds(double seconds) {
  double units = std::round(seconds * kTimestampUnitsPerSecond);
  // The negated comparison also sends NaN to Min(). Both bounds are tested before the cast because
  // converting an out-of-range double to int64 is undefined.
  if (!(units > static_cast<double>(Min().value_))) return Min();
  if (!(units < static_cast<double>(Max().value_))) return Max();
  return Timestamp(static_cast<int64_t>(units));
}

double Timestamp::Seconds() const {
  return static_cast<double>(value_) / kTimestampUnitsPerSecond;
}

Timestamp Timestamp::NextAllowedInStream() const {
  if (value_ < PreStream().value_) return PreStream();
  // PreStream() is caught here because adding 1 would yield Min().
  if (*this == PreStream() || value_ >= Max().value_) {
    return value_ > OneOverPostStream().value_ ? *this : OneOverPostStream();
  }
  return Timestamp(value_ + 1);
}

Timestamp Timestamp::PreviousAllowedInStream() const {
  if (value_ <= PreStream().value_) return Unstarted();
  if (*this == Min()) return PreStream();
  if (*this == PostStream()) return Max();
  if (value_ > PostStream().value_) return PostStream();
  return Timestamp(value_ - 1);
}

std::string Timestamp::DebugString() const {
  switch (value_) {
    case kMinInt64:
      return "Timestamp::Unset()";
    case kMinInt64 + 1:
      return "Timestamp::Unstarted()";
    case kMinInt64 + 2:
      return "Timestamp::PreStream()";
    case kMinInt64 + 3:
      return "Timestamp::Min()";
    case kMaxInt64 - 3:
      return "Timestamp::Max()";
    case kMaxInt64 - 2:
      return "Timestamp::PostStream()";
    case kMaxInt64 - 1:
      return "Timestamp::OneOverPostStream()";
    case kMaxInt64:
      return "Timestamp::Done()";
    default:
      return absl::StrCat(value_);
  }
}

Timestamp Timestamp::operator+(int64_t offset) const {
  if (!IsRangeValue()) return *this;
  int64_t result;
  if (__builtin_add_overflow(value_, offset, &result)) {
    return offset > 0 ? Max() : Min();
  }
  // Even without int64 overflow the sum can land on a reserved value: Max() + 1 would be
  // PostStream() but stays Max().
  return Timestamp(std::clamp(result, Min().value_, Max().value_));
}

Timestamp Timestamp::operator-(int64_t offset) const {
  // Negating kMinInt64 overflows, so its magnitude is added in two steps: from -5, first kMaxInt64
  // - 5, then kMaxInt64 - 4.
  if (offset == kMinInt64) return (*this + kMaxInt64) + 1;
  return *this + (-offset);
}

int64_t Timestamp::operator-(Timestamp other) const {
  int64_t result;
  // Special values take part too: Done() - Unset() overflows and gives kMaxInt64.
  if (__builtin_sub_overflow(value_, other.value_, &result)) {
    return value_ > other.value_ ? kMaxInt64 : kMinInt64;
  }
  return result;
}

std::ostream& operator<<(std::ostream& os, Timestamp timestamp) {
  return os << timestamp.DebugString();
}

}  // namespace kit
