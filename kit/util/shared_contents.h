// One copy of identical file contents held by several graphs at once.
//
// Every segmenter reads its model file when its graph starts, and keeps the
// bytes for as long as it runs (the model is built over them without a
// copy). ShareContents hands back a string with the bytes it is given: the
// very string an earlier call handed out whenever one with the same bytes is
// still held somewhere, else a new one. Strings handed out are remembered
// weakly, by their contents; one whose last holder has gone is freed as
// usual and forgotten.
//
// ReadSharedFile reads a file through velmora::ReadRegularFile
// (platform/file_reader.h) and shares its contents the same way. Readers of
// one path at the same time share one read as well: while a read of a path
// is in progress, later readers of that path wait for it and take its
// contents instead of reading (and holding) a copy of their own. When that
// read fails, each waiter reads for itself, so an error such as a memory
// budget of one run never becomes another's. A reader of a path whose
// earlier read's contents are still held takes them without reading, when
// the file is unchanged since (the same device, inode, size, modification
// and change times, and its last change at least 2 seconds before that read
// began, older than the file system's time granularity), so a copy is never
// made only to be found identical.
//
// Thread-safe.
#ifndef KIT_UTIL_SHARED_CONTENTS_H_
#define KIT_UTIL_SHARED_CONTENTS_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "platform/file_reader.h"

namespace kit {

std::shared_ptr<const std::string> ShareContents(std::string contents);

// The contents of the file at `path` (used as given: resolve it first), or
// the reader's error. `options.before_allocating` is called only when this
// call reads the file itself.
absl::StatusOr<std::shared_ptr<const std::string>> ReadSharedFile(
    const std::string& path, const velmora::ReadFileOptions& options);

}  // namespace kit

#endif  // KIT_UTIL_SHARED_CONTENTS_H_
