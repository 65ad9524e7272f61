// NameRegistry: a map from registered names to factories, filled by static
// registration when the library (or a test executable) is loaded.
//
// Each kind of registered object (calculators, subgraphs, stream handlers,
// executors) has one registry instance, defined in the library, so names
// registered from any binary of the process meet in one place. Registration
// and lookup are thread-safe. Registering a name twice keeps the first entry
// and reports the second as an error.
#ifndef KIT_FRAMEWORK_REGISTRY_H_
#define KIT_FRAMEWORK_REGISTRY_H_

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace kit {

template <class Entry>
class NameRegistry {
 public:
  absl::Status Register(const std::string& name, Entry entry) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!entries_.emplace(name, std::move(entry)).second) {
      return absl::AlreadyExistsError(
          absl::StrCat("An object is already registered with name: ", name));
    }
    return absl::OkStatus();
  }

  // The entry, or NotFound "No registered object with name: " + name.
  absl::StatusOr<Entry> Lookup(absl::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return absl::NotFoundError(
          absl::StrCat("No registered object with name: ", name));
    }
    return it->second;
  }

  bool IsRegistered(absl::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.find(name) != entries_.end();
  }

  // Sorted.
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) names.push_back(name);
    return names;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Reports a failed static registration on stderr; returns whether it
// succeeded.
bool ReportRegistration(const absl::Status& status);

}  // namespace kit

#define KIT_REGISTRY_CONCAT_INNER(a, b) a##b
#define KIT_REGISTRY_CONCAT(a, b) KIT_REGISTRY_CONCAT_INNER(a, b)

#endif  // KIT_FRAMEWORK_REGISTRY_H_
