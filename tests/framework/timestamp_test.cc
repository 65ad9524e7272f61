/*
 * Checks the timestamp type at the edges of the 64-bit integer range, where ordinary values meet
 * the special ones. Two table-driven tests run each row under a trace that names it. The first
 * ties the special values to their raw integers, printed names and stream rules; the second covers
 * offsets, differences and conversion from and to seconds, including results that would not fit.
 */
#include "kit/framework/timestamp.h"

#include <limits>

#include "gtest/gtest.h"

namespace kit {
namespace {

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

TEST(TimestampTest, SpecialValuesAndTheirStreamRules) {
  struct Case {
    Timestamp value;
    int64_t expected;
    const char* name;
    bool range;
    bool allowed;
    Timestamp next;
    Timestamp previous;
  };
  // Rows ascend by raw integer: three special values, then the range from Min (kMin64 + 3) to Max
  // (kMax64 - 3), then three more. PreStream and Max are both followed by OneOverPostStream, so
  // nothing may come after a PreStream packet, and PostStream cannot follow a packet at Max. Next
  // and previous are therefore not inverses: PostStream's previous is Max.
  const Case cases[] = {
      {Timestamp::Unset(), kMin64, "Timestamp::Unset()", false, false,
       Timestamp::PreStream(), Timestamp::Unstarted()},
      {Timestamp::Unstarted(), kMin64 + 1, "Timestamp::Unstarted()", false,
       false, Timestamp::PreStream(), Timestamp::Unstarted()},
      {Timestamp::PreStream(), kMin64 + 2, "Timestamp::PreStream()", false,
       true, Timestamp::OneOverPostStream(), Timestamp::Unstarted()},
      {Timestamp::Min(), -9223372036854775805, "Timestamp::Min()", true, true,
       Timestamp(kMin64 + 4), Timestamp::PreStream()},
      {Timestamp(0), 0, "0", true, true, Timestamp(1), Timestamp(-1)},
      {Timestamp::Max(), kMax64 - 3, "Timestamp::Max()", true, true,
       Timestamp::OneOverPostStream(), Timestamp(kMax64 - 4)},
      {Timestamp::PostStream(), kMax64 - 2, "Timestamp::PostStream()", false,
       true, Timestamp::OneOverPostStream(), Timestamp::Max()},
      {Timestamp::OneOverPostStream(), kMax64 - 1,
       "Timestamp::OneOverPostStream()", false, false,
       Timestamp::OneOverPostStream(), Timestamp::PostStream()},
      {Timestamp::Done(), kMax64, "Timestamp::Done()", false, false,
       Timestamp::Done(), Timestamp::PostStream()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.Value(), c.expected);
    EXPECT_EQ(c.value.DebugString(), c.name);
    EXPECT_EQ(c.value.IsRangeValue(), c.range);
    EXPECT_EQ(c.value.IsAllowedInStream(), c.allowed);
    EXPECT_EQ(c.value.NextAllowedInStream(), c.next);
    EXPECT_EQ(c.value.PreviousAllowedInStream(), c.previous);
  }
  EXPECT_EQ(Timestamp(), Timestamp::Unset());
}

TEST(TimestampTest, ArithmeticSaturatesAndLeavesSpecialValues) {
  struct Case {
    Timestamp start;
    int64_t offset;
    Timestamp expected;
  };
  // Range values clamp at Min or Max and never spill into the neighbouring special values. For
  // example, kMax64 - 10 plus kMax64 overflows int64, yet must give Max.
  const Case cases[] = {
      {Timestamp(10), 5, Timestamp(15)},
      {Timestamp(10), -15, Timestamp(-5)},
      {Timestamp::Max(), 1, Timestamp::Max()},
      {Timestamp(kMax64 - 10), kMax64, Timestamp::Max()},
      {Timestamp::Min(), -1, Timestamp::Min()},
      {Timestamp(-5), kMin64, Timestamp::Min()},
      {Timestamp::PreStream(), 100, Timestamp::PreStream()},
      {Timestamp::PostStream(), -100, Timestamp::PostStream()},
      {Timestamp::Done(), -1, Timestamp::Done()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.DebugString() + " + " + std::to_string(c.offset));
    EXPECT_EQ(c.start + c.offset, c.expected);
  }
  EXPECT_EQ(Timestamp(3) - 5, Timestamp(-2));
  // Negating kMin64 overflows, so subtraction cannot simply add the negated offset.
  EXPECT_EQ(Timestamp(0) - kMin64, Timestamp::Max());
  // A difference is a plain int64, so it saturates at kMax64 and not at Max's raw value, kMax64 -
  // 3.
  EXPECT_EQ(Timestamp::Done() - Timestamp::Unset(), kMax64);
  EXPECT_EQ(Timestamp(7) - Timestamp(10), -3);
  EXPECT_EQ(Timestamp::FromSeconds(1.5), Timestamp(1500000));
  EXPECT_EQ(Timestamp::FromSeconds(1e300), Timestamp::Max());
  EXPECT_DOUBLE_EQ(Timestamp(2500000).Seconds(), 2.5);
}

}  // namespace
}  // namespace kit
