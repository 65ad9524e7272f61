#include "kit/util/resource_util.h"

#include <cstdlib>
#include <memory>

#include "kit/util/resource_bundle.h"
#include "platform/library_log.h"
#include "platform/ns_bundle.h"
#include "platform/ns_data.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

// The path of `name` in the library bundle's resource directory, when
// something exists there.
bool FindInBundle(const std::string& name, std::string* found) {
  if (name.empty()) return false;
  std::shared_ptr<NSBundle> bundle = LibraryResourceBundle();
  if (bundle == nullptr) return false;
  std::string candidate = JoinPath({bundle->resourcePath(), name});
  if (!NSFileManager::defaultManager().fileExistsAtPath(candidate)) {
    return false;
  }
  *found = std::move(candidate);
  return true;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (joined.empty()) {
      joined.assign(part);
      continue;
    }
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    joined.push_back('/');
    joined.append(part);
  }
  return joined;
}

absl::StatusOr<std::string> PathToResourceAsFile(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;

  std::string found;
  if (FindInBundle(path, &found)) {
    VELMORA_LOG(INFO) << "Successfully loaded: " << path;
    return found;
  }

  const std::size_t separator = path.find_last_of("/\\");
  if (separator != std::string::npos) {
    const std::string base_name = path.substr(separator + 1);
    if (FindInBundle(base_name, &found)) {
      VELMORA_LOG(INFO) << "Successfully loaded: " << base_name;
      return found;
    }
  }

  const char* test_srcdir = std::getenv("TEST_SRCDIR");
  const std::string joined =
      JoinPath({test_srcdir != nullptr ? test_srcdir : "", "kit", path});
  if (!path.empty() &&
      NSFileManager::defaultManager().fileExistsAtPath(joined)) {
    VELMORA_LOG(INFO) << "Successfully loaded: " << joined;
    return joined;
  }

  return path;
}

absl::Status GetResourceContents(const std::string& path, std::string* contents,
                                 bool /*read_as_binary*/) {
  if (contents == nullptr) {
    return absl::InvalidArgumentError(
        "GetResourceContents needs a string to fill.");
  }
  contents->clear();
  VELMORA_ASSIGN_OR_RETURN(std::string resolved, PathToResourceAsFile(path));
  // Whole-file POSIX reads: text and binary mode read the same bytes here,
  // and a file that cannot be read (a directory, an I/O error part way)
  // yields nothing rather than part of it. std::ifstream is avoided on
  // purpose: its buffer throws when reading a directory.
  std::shared_ptr<NSData> data = NSData::dataWithContentsOfURL(
      NSURL::fileURLWithPath(resolved), 0, nullptr);
  if (data != nullptr && data->length() > 0) {
    contents->assign(static_cast<const char*>(data->bytes()), data->length());
  }
  return absl::OkStatus();
}

}  // namespace kit
