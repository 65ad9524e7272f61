/*
 * Turns textual port entries into a dense numbering, so that a tag and index resolve to a position
 * in one flat name list. Create parses the entries, groups them by tag and index in sorted maps,
 * and checks each tag's indexes before appending its names. Each tag therefore owns one contiguous
 * block, kept as a first id and a count, and the lookups work on those blocks. Malformed input
 * comes back as an InvalidArgument status.
 */
#include "kit/framework/tag_map.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

// The ranges are compared directly, so the locale has no influence. A digit passes except in first
// place: "A1" is a tag, "1A" is not.
bool IsUpperTagChar(char c, bool first) {
  if (c == '_' || (c >= 'A' && c <= 'Z')) return true;
  return !first && c >= '0' && c <= '9';
}

bool IsLowerNameChar(char c, bool first) {
  if (c == '_' || (c >= 'a' && c <= 'z')) return true;
  return !first && c >= '0' && c <= '9';
}

// Index digits: a plain non-negative decimal without sign or leading zeros.
bool ParseIndex(absl::string_view text, int* index) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the conversion below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return absl::SimpleAtoi(text, index);
}

}  // namespace

bool IsValidTag(absl::string_view tag) {
  if (tag.empty()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (!IsUpperTagChar(tag[i], i == 0)) return false;
  }
  return true;
}

bool IsValidName(absl::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsLowerNameChar(name[i], i == 0)) return false;
  }
  return true;
}

absl::StatusOr<TagIndexName> ParseTagIndexName(absl::string_view entry) {
  std::vector<absl::string_view> parts = absl::StrSplit(entry, ':');
  TagIndexName result;
  absl::string_view name;
  if (parts.size() == 1) {
    result.index = -1;
    name = parts[0];
  } else if (parts.size() == 2 || parts.size() == 3) {
    // An empty tag fails here, so ":0:x" is refused and only bare names end up untagged.
    if (!IsValidTag(parts[0])) {
      return absl::InvalidArgumentError(
          absl::StrCat("Tag \"", parts[0], "\" in entry \"", entry,
                       "\" does not match \"[A-Z_][A-Z0-9_]*\"."));
    }
    result.tag = std::string(parts[0]);
    // With two parts the index keeps its default 0, so "A:x" and "A:0:x" parse alike.
    if (parts.size() == 3 && !ParseIndex(parts[1], &result.index)) {
      return absl::InvalidArgumentError(
          absl::StrCat("Index \"", parts[1], "\" in entry \"", entry,
                       "\" is not a non-negative number."));
    }
    name = parts.back();
  } else {
    return absl::InvalidArgumentError(absl::StrCat(
        "Entry \"", entry,
        "\" is not of the form TAG:index:name, TAG:name or name."));
  }
  if (!IsValidName(name)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Name \"", name, "\" in entry \"", entry,
                     "\" does not match \"[a-z_][a-z0-9_]*\"."));
  }
  result.name = std::string(name);
  return result;
}

absl::StatusOr<std::pair<std::string, int>> ParseTagIndex(
    absl::string_view tag_index) {
  std::vector<absl::string_view> parts = absl::StrSplit(tag_index, ':');
  int index = 0;
  if (parts.size() == 1) {
    if (!IsValidTag(parts[0])) {
      return absl::InvalidArgumentError(
          absl::StrCat("\"", tag_index, "\" is not of the form TAG:index."));
    }
    return std::make_pair(std::string(parts[0]), 0);
  }
  // Unlike in a full entry, an empty tag is accepted when an index follows: ":2" gives ("", 2).
  // "A:" fails because its index is empty.
  if (parts.size() == 2 && (parts[0].empty() || IsValidTag(parts[0])) &&
      ParseIndex(parts[1], &index)) {
    return std::make_pair(std::string(parts[0]), index);
  }
  return absl::InvalidArgumentError(
      absl::StrCat("\"", tag_index, "\" is not of the form TAG:index."));
}

std::string FormatTagIndexName(const std::string& tag, int index,
                               const std::string& name) {
  // An untagged index is not written out; parsing the text again derives it from the entry's place
  // among the bare names.
  if (tag.empty()) return name;
  if (index == 0) return absl::StrCat(tag, ":", name);
  return absl::StrCat(tag, ":", index, ":", name);
}

absl::StatusOr<std::shared_ptr<const TagMap>> TagMap::Create(
    const google::protobuf::RepeatedPtrField<std::string>& entries) {
  return Create(std::vector<std::string>(entries.begin(), entries.end()));
}

absl::StatusOr<std::shared_ptr<const TagMap>> TagMap::Create(
    const std::vector<std::string>& entries) {
  // tag -> index -> name
  std::map<std::string, std::map<int, std::string>> by_tag;
  int next_untagged = 0;
  for (const std::string& entry : entries) {
    VELMORA_ASSIGN_OR_RETURN(TagIndexName parsed, ParseTagIndexName(entry));
    if (parsed.index == -1) parsed.index = next_untagged++;
    auto& indexes = by_tag[parsed.tag];
    // emplace keeps the existing name and reports false, which is how "A:x" followed by "A:0:y" is
    // caught.
    if (!indexes.emplace(parsed.index, parsed.name).second) {
      return absl::InvalidArgumentError(
          absl::StrCat("Entry \"", entry, "\" repeats tag \"", parsed.tag,
                       "\" index ", parsed.index, "."));
    }
  }
  auto map = std::make_shared<TagMap>();
  for (const auto& [tag, indexes] : by_tag) {
    int expected = 0;
    for (const auto& [index, name] : indexes) {
      // Indexes arrive in ascending order, so the first mismatch is the smallest one missing: with
      // 0 and 2 present, index 2 meets expected 1.
      if (index != expected) {
        return absl::InvalidArgumentError(absl::StrCat(
            "The indexes of tag \"", tag, "\" must run from 0 without gaps; ",
            "index ", expected, " is missing."));
      }
      ++expected;
    }
    TagData data;
    // The size before appending is the block's first id. The empty tag sorts first, so untagged
    // ports start at 0: entries "A:1:x", "A:0:y", "b" give the names b, y, x, with first_id 1 and
    // count 2 for A.
    data.first_id = static_cast<int>(map->names_.size());
    data.count = static_cast<int>(indexes.size());
    for (const auto& [index, name] : indexes) map->names_.push_back(name);
    map->mapping_.emplace(tag, data);
    if (tag.empty()) map->untagged_ = data;
  }
  return std::shared_ptr<const TagMap>(std::move(map));
}

int TagMap::GetId(absl::string_view tag, int index) const {
  // Skips the map search. Without untagged entries the count is 0, so every index yields -1.
  if (tag.empty()) {
    return index >= 0 && index < untagged_.count ? untagged_.first_id + index
                                                 : -1;
  }
  auto it = mapping_.find(tag);
  if (it == mapping_.end() || index < 0 || index >= it->second.count) {
    return -1;
  }
  return it->second.first_id + index;
}

bool TagMap::HasTag(absl::string_view tag) const {
  return mapping_.find(tag) != mapping_.end();
}

int TagMap::NumEntries(absl::string_view tag) const {
  auto it = mapping_.find(tag);
  return it == mapping_.end() ? 0 : it->second.count;
}

std::pair<std::string, int> TagMap::TagAndIndexFromId(int id) const {
  // Scans the tags one by one. The blocks do not overlap, so at most one contains the id; an id
  // outside them all gives ("", -1).
  for (const auto& [tag, data] : mapping_) {
    if (id >= data.first_id && id < data.first_id + data.count) {
      return {tag, id - data.first_id};
    }
  }
  return {"", -1};
}

}  // namespace kit
