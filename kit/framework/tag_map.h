// Parsing of stream and side-packet entries, and the map from (tag, index)
// to a port's position.
//
// An entry is "TAG:index:name", "TAG:name" (index 0) or "name" (tag "", the
// next free index among the untagged entries). Tags match [A-Z_][A-Z0-9_]*,
// names match [a-z_][a-z0-9_]*. Within one list, each (tag, index) occurs
// once and the indexes of a tag run 0 .. n-1. A TagMap is immutable once
// created and safe to share between threads.
#ifndef KIT_FRAMEWORK_TAG_MAP_H_
#define KIT_FRAMEWORK_TAG_MAP_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/repeated_field.h"

namespace kit {

struct TagIndexName {
  std::string tag;
  int index = 0;
  std::string name;
};

// Parses one entry. `index` -1 on input means "untagged, next free index"
// and is resolved by TagMap::Create; ParseTagIndexName reports -1 for bare
// names.
absl::StatusOr<TagIndexName> ParseTagIndexName(absl::string_view entry);
// Parses "TAG:index", "TAG" or ":index" (used by input_stream_info).
absl::StatusOr<std::pair<std::string, int>> ParseTagIndex(
    absl::string_view tag_index);
// "TAG:index:name" with the parts that are not defaults left out.
std::string FormatTagIndexName(const std::string& tag, int index,
                               const std::string& name);
bool IsValidTag(absl::string_view tag);
bool IsValidName(absl::string_view name);

class TagMap {
 public:
  struct TagData {
    int first_id = 0;
    int count = 0;
  };

  static absl::StatusOr<std::shared_ptr<const TagMap>> Create(
      const google::protobuf::RepeatedPtrField<std::string>& entries);
  static absl::StatusOr<std::shared_ptr<const TagMap>> Create(
      const std::vector<std::string>& entries);

  // Position of (tag, index) among all entries, or -1 when absent. Entries
  // are ordered by tag, then index.
  int GetId(absl::string_view tag, int index) const;
  bool HasTag(absl::string_view tag) const;
  int NumEntries() const { return static_cast<int>(names_.size()); }
  int NumEntries(absl::string_view tag) const;
  const std::map<std::string, TagData, std::less<>>& Mapping() const {
    return mapping_;
  }
  // Stream or side-packet name of each position.
  const std::vector<std::string>& Names() const { return names_; }
  // Tag and index of a position.
  std::pair<std::string, int> TagAndIndexFromId(int id) const;

 private:
  std::map<std::string, TagData, std::less<>> mapping_;
  std::vector<std::string> names_;
  // The untagged ports, looked up on every Index(i) call.
  TagData untagged_;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_TAG_MAP_H_
