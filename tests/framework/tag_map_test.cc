/*
 * Checks how entries of the form TAG:index:name are split, and how a list of them becomes a map
 * from tag and index to a position. The parser is tested on single entries; the map is then tested
 * on lists, where repeats and gaps can arise.
 */
#include "kit/framework/tag_map.h"

#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace kit {
namespace {

TEST(TagMapTest, ParsesEntries) {
  struct Case {
    const char* entry;
    bool ok;
    const char* tag;
    int index;
    const char* name;
  };
  // A tag without an index gets 0, while a bare name gets an empty tag and -1. Rows with `ok`
  // false stop after the status check, so their last three values are fillers.
  for (const Case& c : {
           Case{"IMAGE_GPU:image", true, "IMAGE_GPU", 0, "image"},
           Case{"TENSORS:2:out_1", true, "TENSORS", 2, "out_1"},
           Case{"plain_name", true, "", -1, "plain_name"},
           Case{"_under", true, "", -1, "_under"},
           Case{"Image:x", false, "", 0, ""},
           Case{"IMAGE:X", false, "", 0, ""},
           Case{"IMAGE:-1:x", false, "", 0, ""},
           Case{"IMAGE:01:x", false, "", 0, ""},
           Case{"IMAGE:1:2:x", false, "", 0, ""},
           Case{"1TAG:x", false, "", 0, ""},
           Case{"", false, "", 0, ""},
           Case{"IMAGE:", false, "", 0, ""},
           Case{":x", false, "", 0, ""},
           Case{"IMAGE:99999999999:x", false, "", 0, ""},
       }) {
    SCOPED_TRACE(c.entry);
    absl::StatusOr<TagIndexName> parsed = ParseTagIndexName(c.entry);
    ASSERT_EQ(parsed.ok(), c.ok) << parsed.status();
    if (!c.ok) continue;
    EXPECT_EQ(parsed->tag, c.tag);
    EXPECT_EQ(parsed->index, c.index);
    EXPECT_EQ(parsed->name, c.name);
  }
}

TEST(TagMapTest, MapsTagsAndIndexesToPositions) {
  std::vector<std::string> entries = {"b", "TAG:1:y", "a", "TAG:x", "OTHER:z"};
  auto map = TagMap::Create(entries);
  ASSERT_TRUE(map.ok()) << map.status();
  const TagMap& m = **map;
  EXPECT_EQ(m.NumEntries(), 5);
  EXPECT_EQ(m.NumEntries(""), 2);
  EXPECT_EQ(m.NumEntries("TAG"), 2);
  // Untagged entries are numbered in list order, "b" then "a". "TAG:x" is index 0 although it
  // stands after "TAG:1:y".
  EXPECT_EQ(m.Names()[m.GetId("", 0)], "b");
  EXPECT_EQ(m.Names()[m.GetId("", 1)], "a");
  EXPECT_EQ(m.Names()[m.GetId("TAG", 0)], "x");
  EXPECT_EQ(m.Names()[m.GetId("TAG", 1)], "y");
  EXPECT_EQ(m.GetId("TAG", 2), -1);
  EXPECT_EQ(m.GetId("NONE", 0), -1);
  EXPECT_FALSE(m.HasTag("NONE"));
  EXPECT_EQ(m.TagAndIndexFromId(m.GetId("TAG", 1)),
            std::make_pair(std::string("TAG"), 1));
}

TEST(TagMapTest, RejectsRepeatsAndGaps) {
  // "TAG:a" means index 0 and so repeats "TAG:0:b"; the other lists lack index 0 and index 1.
  for (const std::vector<std::string>& entries :
       {std::vector<std::string>{"TAG:a", "TAG:0:b"},
        std::vector<std::string>{"TAG:1:a"},
        std::vector<std::string>{"TAG:0:a", "TAG:2:b"}}) {
    EXPECT_FALSE(TagMap::Create(entries).ok());
  }
}

}  // namespace
}  // namespace kit
