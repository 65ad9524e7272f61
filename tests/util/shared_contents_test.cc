// Identical contents held at the same time are one string; contents that
// differ, or come after every holder of the earlier copy has gone, get a
// string of their own; the bytes are always the ones given.
#include "kit/util/shared_contents.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kit {
namespace {

TEST(ShareContentsTest, IdenticalContentsHeldAtOnceAreOneString) {
  const std::string model(3000, '\x42');
  std::shared_ptr<const std::string> first = ShareContents(model);
  std::shared_ptr<const std::string> second = ShareContents(model);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*second, model);

  std::string other = model;
  other.back() = '\x43';
  std::shared_ptr<const std::string> different = ShareContents(other);
  EXPECT_NE(different.get(), first.get());
  EXPECT_EQ(*different, other);
  // Same length, same bytes but one: never confused, whatever the hashes.
  EXPECT_EQ(*ShareContents(model), model);
}

TEST(ShareContentsTest, ContentsWithoutHoldersAreFreedAndMadeAnew) {
  const std::string bytes = "weights";
  std::weak_ptr<const std::string> gone = ShareContents(bytes);
  EXPECT_TRUE(gone.expired());
  std::shared_ptr<const std::string> again = ShareContents(bytes);
  EXPECT_EQ(*again, bytes);
  EXPECT_TRUE(ShareContents("").get() != ShareContents("").get());
}

TEST(ShareContentsTest, ThreadsReadingTheSameFileShareOneCopy) {
  const std::string bytes(100000, '\x07');
  std::shared_ptr<const std::string> held = ShareContents(bytes);
  std::vector<std::shared_ptr<const std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g, &bytes] { g = ShareContents(bytes); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), held.get());
}

}  // namespace
}  // namespace kit
