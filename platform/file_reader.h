// The one whole-file reader of the library, its model runtime and its front
// ends: every file the library reads on a caller's behalf (graph resources,
// model files, files named by a graph) goes through ReadRegularFile.
//
// Guarantees:
//   - Only regular files are read. The file is opened without waiting
//     (O_NONBLOCK, cleared once the file is known to be regular), so a FIFO
//     without a writer, a device or a socket is refused at once; nothing is
//     read from anything but a regular file.
//   - The type and size come from fstat on the open descriptor, before any
//     byte is read or any buffer allocated, so the checked file is the read
//     one. A file longer than the limit is refused before allocating.
//   - A file that changes size while being read is refused rather than read
//     in part. Files that report a size of 0 (such as those under /proc) are
//     read in chunks up to the limit.
//   - An allocation that fails (std::bad_alloc) is a ResourceExhausted
//     status naming the bytes and the file; nothing is thrown.
//   - Messages name the file as "<what> '<path>'" and say what it is:
//       model file '/x/y' is a FIFO, not a regular file
//       file '/x' is a directory, not a regular file
//       file '/x' is too large: 3221225472 bytes, more than the 1073741824
//       allowed
//   Codes: NotFound (nothing at the path), PermissionDenied,
//   InvalidArgument (not a regular file), ResourceExhausted (too large, or
//   the memory could not be had), DataLoss (an I/O error or a file that
//   changed while read), Unknown otherwise. ReadFileErrorNumber gives the
//   errno value that best names the failure.
//
// Thread-safe; each call has its own descriptor.
#ifndef VELMORA_PLATFORM_FILE_READER_H_
#define VELMORA_PLATFORM_FILE_READER_H_

#include <cstddef>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace velmora {

// The default size limit: far more than any graph resource or model file,
// and far less than would take a desktop's memory.
inline constexpr std::size_t kMaxReadFileBytes = std::size_t{1} << 30;

struct ReadFileOptions {
  // How messages name the file ("model file", "graph resource", ...).
  std::string what = "file";
  std::size_t max_bytes = kMaxReadFileBytes;
  // When set, called with the file's size before its buffer is allocated;
  // an error stops the read and is returned unchanged (a memory budget).
  std::function<absl::Status(std::size_t)> before_allocating;
};

// The whole file at `path`.
absl::StatusOr<std::string> ReadRegularFile(
    const std::string& path, const ReadFileOptions& options = {});

// The same, into storage the caller provides: `allocate(size)` is called
// once, with the final size, and must return at least `size` writable bytes
// (it may throw std::bad_alloc). On success *size is the file's length.
absl::Status ReadRegularFileInto(
    const std::string& path, const ReadFileOptions& options,
    const std::function<char*(std::size_t)>& allocate, std::size_t* size);

// The same checks as a read (what the file is, its size against the limit),
// opening the file without waiting and reading nothing: for files that
// another library opens by path afterwards (videos), so that what is not a
// regular file is refused at once rather than blocking that library.
absl::Status CheckRegularFile(const std::string& path,
                              const ReadFileOptions& options = {});

// The errno value behind a status from the reader (ENOENT, EISDIR, EINVAL
// for another non-regular file, EFBIG, ENOMEM, ...); EIO for any other
// failed status, 0 for OK.
int ReadFileErrorNumber(const absl::Status& status);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_FILE_READER_H_
