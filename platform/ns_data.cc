/*
 * Reads a regular file into memory in chunks, passing failures along as errno values until
 * dataWithContentsOfURL turns them into an error object. ReadWholeFile opens the file first and
 * then examines the open descriptor, so the type and size checks concern the very file that is
 * read. The existence test is separate and goes by path alone.
 */
#include "platform/ns_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

std::shared_ptr<NSError> PosixError(int errorNumber, const std::string& path) {
  NSError::UserInfo userInfo;
  userInfo[NSLocalizedDescriptionKey] =
      "The file \"" + path +
      "\" couldn't be read: " + std::generic_category().message(errorNumber);
  return NSError::errorWithDomain(NSPOSIXErrorDomain, errorNumber,
                                  std::move(userInfo));
}

// Reads the whole file; returns 0 or the errno value of the failure.
int ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  // O_NONBLOCK: opening a pipe without a writer must not wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  // From here a failure sets result instead of returning, so that control still reaches the close
  // below.
  int result = 0;
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    result = errno;
  } else if (S_ISDIR(info.st_mode)) {
    result = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    result = EINVAL;
  } else if (info.st_size > 0 &&
             static_cast<std::uint64_t>(info.st_size) > kNSDataMaxFileLength) {
    result = EFBIG;
  } else {
    // The size is a hint only: files may grow or report 0 (as in /proc).
    if (info.st_size > 0) {
      bytes->reserve(static_cast<std::size_t>(info.st_size));
    }
    std::uint8_t chunk[1 << 16];
    for (;;) {
      const ssize_t count = ::read(fd, chunk, sizeof(chunk));
      if (count == 0) break;
      if (count < 0) {
        // A signal interrupted the read before it delivered data, so it is simply tried again.
        if (errno == EINTR) continue;
        result = errno;
        break;
      }
      // A file of exactly kNSDataMaxFileLength bytes passes; one more byte fails. Testing before
      // the insert keeps the buffer's contents within the limit.
      if (bytes->size() + static_cast<std::size_t>(count) >
          kNSDataMaxFileLength) {
        result = EFBIG;
        break;
      }
      bytes->insert(bytes->end(), chunk, chunk + count);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::shared_ptr<NSData> NSData::dataWithContentsOfURL(
    const std::shared_ptr<NSURL>& url, NSDataReadingOptions /*options*/,
    std::shared_ptr<NSError>* error) {
  if (url == nullptr) return nullptr;
  std::vector<std::uint8_t> bytes;
  const int result = ReadWholeFile(url->path(), &bytes);
  // Bytes read before a failure are dropped, so a caller never gets part of a file.
  if (result != 0) {
    if (error != nullptr) *error = PosixError(result, url->path());
    return nullptr;
  }
  return std::make_shared<NSData>(std::move(bytes));
}

std::shared_ptr<NSData> NSData::dataWithBytes(const void* bytes,
                                              std::size_t length) {
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  // With length 0 the pointer is not used, so it may be null.
  return std::make_shared<NSData>(
      length == 0 ? std::vector<std::uint8_t>()
                  : std::vector<std::uint8_t>(begin, begin + length));
}

NSFileManager& NSFileManager::defaultManager() {
  static NSFileManager manager;
  return manager;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}
