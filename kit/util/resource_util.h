// The kit's file lookup: turns a path named in a graph (a model path, say)
// into a file, and reads files found that way.
//
// PathToResourceAsFile(path) resolves in this order and returns the first
// hit:
//   1. An absolute path (beginning with "/") is returned unchanged, with no
//      existence check and no log line.
//   2. The path appended to the resource directory of the library's bundle
//      (the bundle holding KitGraph; see resource_bundle.h), when something
//      exists there; logs "Successfully loaded: " + path at info level.
//   3. The base name (the part after the last "/" or backslash) appended the
//      same way; logs "Successfully loaded: " + base name. Skipped for a path
//      without separator, whose base name is the path itself.
//   4. $TEST_SRCDIR, "kit" and the path joined with "/" (empty parts
//      skipped, no separator doubled at a join), when something exists there;
//      logs "Successfully loaded: " + the joined path.
//   5. Otherwise the path itself, unchanged.
// A try needs a non-empty name: an empty path or a path ending in a
// separator never resolves to the bundle directory itself. The lookup
// reports no failure: every path gives an OK result.
//
// GetResourceContents(path, contents, read_as_binary) resolves the path as
// above and replaces *contents with the whole file, byte for byte (on this
// platform text and binary mode read the same bytes). A file that cannot be
// opened or read leaves *contents empty and still returns OK; the caller sees
// the empty contents. Only a null `contents` is an error (InvalidArgument).
//
// Both functions are thread-safe; they read $TEST_SRCDIR on every call.
#ifndef KIT_UTIL_RESOURCE_UTIL_H_
#define KIT_UTIL_RESOURCE_UTIL_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kit {

absl::StatusOr<std::string> PathToResourceAsFile(const std::string& path);

absl::Status GetResourceContents(const std::string& path, std::string* contents,
                                 bool read_as_binary = true);

// `parts` joined with "/": empty parts are skipped and each join point gets
// exactly one separator (separators at the ends of the parts are trimmed
// there). A leading "/" of the first part is kept.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace kit

#endif  // KIT_UTIL_RESOURCE_UTIL_H_
