/*
 * Pins down how a Packet holds its payload: copies refer to one object, which is destroyed once,
 * after the last of them is gone, while each copy carries its own timestamp. Tracked makes this
 * visible by counting destructor calls. The type tests then separate two kinds of failure:
 * ValidateAsType and Share return a status, whereas Get with the wrong type ends the process.
 */
#include "kit/framework/packet.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace kit {
namespace {

struct Tracked {
  explicit Tracked(int* destroyed) : destroyed(destroyed) {}
  ~Tracked() { ++*destroyed; }
  int* destroyed;
};

TEST(PacketTest, CopiesShareOnePayloadThatDiesWithTheLastCopy) {
  int destroyed = 0;
  {
    Packet original = Adopt(new Tracked(&destroyed)).At(Timestamp(3));
    std::vector<Packet> copies(5, original);
    Packet moved = std::move(copies[0]).At(Timestamp(9));
    EXPECT_EQ(&moved.Get<Tracked>(), &original.Get<Tracked>());
    EXPECT_EQ(moved.Timestamp(), Timestamp(9));
    EXPECT_EQ(original.Timestamp(), Timestamp(3));
    copies.clear();
    original = Packet();
    // The vector and the original have let go, so "moved" alone keeps the payload alive until the
    // block ends.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(PacketTest, TypeChecksNameBothTypes) {
  Packet text = MakePacket<std::string>("abc");
  EXPECT_TRUE(text.ValidateAsType<std::string>().ok());
  EXPECT_TRUE(text.Has<std::string>());
  absl::Status wrong = text.ValidateAsType<int>();
  EXPECT_EQ(wrong.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(wrong.message(), "std::"));
  EXPECT_TRUE(absl::StrContains(wrong.message(), "int"));
  absl::Status empty = Packet().ValidateAsType<int>();
  EXPECT_FALSE(empty.ok());
  EXPECT_TRUE(absl::StrContains(empty.message(), "empty"));
  EXPECT_TRUE(Packet().IsEmpty());
  // Adopting a null pointer gives an empty packet, not one that holds null.
  EXPECT_TRUE(Adopt<int>(nullptr).IsEmpty());
  EXPECT_EQ(MakePacket<int>(5).TypeName(), "int");
  EXPECT_TRUE(MakePacket<int>(5).Share<std::string>().status().code() ==
              absl::StatusCode::kInvalidArgument);
  auto shared = MakePacket<int>(5).Share<int>();
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(**shared, 5);
}

TEST(PacketDeathTest, GetOfTheWrongTypeStopsWithBothTypeNames) {
  Packet number = MakePacket<int>(1);
  EXPECT_DEATH(number.Get<double>(), "int.*double");
}

}  // namespace
}  // namespace kit
