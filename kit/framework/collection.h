// Collection<T>: a node's ports of one kind (input streams, output streams,
// input or output side packets), addressed by tag and index.
//
// Ports without a tag have tag "" and are reached with Index(i). Asking for
// a (tag, index) that the node's configuration does not connect returns a
// stand-in element and records the request; the runtime turns recorded
// requests into an error for the node (in GetContract, or when a stage
// writes to an output that is not connected). Check HasTag() for optional
// ports. A Collection belongs to one contract or one invocation and is used
// by one thread at a time.
#ifndef KIT_FRAMEWORK_COLLECTION_H_
#define KIT_FRAMEWORK_COLLECTION_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "kit/framework/tag_map.h"

namespace kit {

template <class T>
class Collection {
 public:
  using value_type = T;

  Collection() : tag_map_(std::make_shared<TagMap>()) {}
  explicit Collection(std::shared_ptr<const TagMap> tag_map)
      : tag_map_(std::move(tag_map)),
        items_(static_cast<size_t>(tag_map_->NumEntries())) {}

  T& Get(absl::string_view tag, int index) {
    return GetById(tag_map_->GetId(tag, index), tag, index);
  }
  const T& Get(absl::string_view tag, int index) const {
    return const_cast<Collection*>(this)->Get(tag, index);
  }
  T& Tag(absl::string_view tag) { return Get(tag, 0); }
  const T& Tag(absl::string_view tag) const { return Get(tag, 0); }
  T& Index(int index) { return Get("", index); }
  const T& Index(int index) const { return Get("", index); }
  // By position (0 .. NumEntries()-1), in tag then index order.
  T& Get(int id) { return GetById(id, "#", id); }
  const T& Get(int id) const { return const_cast<Collection*>(this)->Get(id); }

  bool HasTag(absl::string_view tag) const { return tag_map_->HasTag(tag); }
  int NumEntries() const { return static_cast<int>(items_.size()); }
  int NumEntries(absl::string_view tag) const {
    return tag_map_->NumEntries(tag);
  }
  const TagMap& GetTagMap() const { return *tag_map_; }
  const std::shared_ptr<const TagMap>& TagMapPtr() const { return tag_map_; }
  // The connected name of a position.
  const std::string& Name(int id) const { return tag_map_->Names()[id]; }

  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Requests for ports that are not connected, as "TAG:index" strings.
  const std::vector<std::string>& MissingRequests() const { return missing_; }
  void ClearMissingRequests() { missing_.clear(); }
  // The stand-in element handed out for such requests.
  T& Missing() { return missing_item_; }
  const T& Missing() const { return missing_item_; }

 private:
  T& GetById(int id, absl::string_view tag, int index) {
    if (id >= 0 && id < static_cast<int>(items_.size())) return items_[id];
    missing_.push_back(absl::StrCat(tag, ":", index));
    return missing_item_;
  }

  std::shared_ptr<const TagMap> tag_map_;
  std::vector<T> items_;
  T missing_item_;
  std::vector<std::string> missing_;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_COLLECTION_H_
