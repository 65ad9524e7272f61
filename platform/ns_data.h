// NSData: an immutable block of bytes read whole from a file, held by
// std::shared_ptr (null is nil). NSFileManager: file existence checks.
// Both are safe to use from any thread.
#ifndef VELMORA_PLATFORM_NS_DATA_H_
#define VELMORA_PLATFORM_NS_DATA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_url.h"

// Reading hints. The file is always read into memory, so no hint changes
// what comes back; 0 asks for nothing special.
using NSDataReadingOptions = std::uint64_t;

// The longest file dataWithContentsOfURL reads: far more than any graph
// resource or model file, and far less than would take the process's
// memory.
inline constexpr std::size_t kNSDataMaxFileLength = std::size_t{1} << 30;

class NSData {
 public:
  // The whole file at `url`. When it cannot be read: null, and when `error`
  // is not null, *error is set to an NSPOSIXErrorDomain error whose code is
  // the errno value and whose description names the path and the reason. A
  // null URL gives null and leaves *error unset.
  //
  // Read with velmora::ReadRegularFile (platform/file_reader.h); the
  // description adds that reader's message. Only regular files are read:
  // anything else (a device such as /dev/zero,
  // a pipe, a socket) could block or never end, and is refused with EINVAL
  // without waiting for it; a directory gives EISDIR. A file longer than
  // kNSDataMaxFileLength, or one that grows past it while being read, gives
  // EFBIG; memory that cannot be had gives ENOMEM. Nothing waits for data
  // that is not there.
  static std::shared_ptr<NSData> dataWithContentsOfURL(
      const std::shared_ptr<NSURL>& url, NSDataReadingOptions options,
      std::shared_ptr<NSError>* error);

  static std::shared_ptr<NSData> dataWithBytes(const void* bytes,
                                               std::size_t length);

  // Null when the data is empty.
  const void* bytes() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  std::size_t length() const { return bytes_.size(); }

  explicit NSData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

 private:
  std::vector<std::uint8_t> bytes_;
};

class NSFileManager {
 public:
  static NSFileManager& defaultManager();

  // True when something (a file, a directory, ...) exists at `path`,
  // following symbolic links; false for an empty path.
  bool fileExistsAtPath(const std::string& path) const;
};

#endif  // VELMORA_PLATFORM_NS_DATA_H_
