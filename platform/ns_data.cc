/*
 * Loads whole files into immutable byte blocks and answers whether a path exists. A read goes
 * through the shared file reader, which fills a vector that the new NSData then takes over by
 * move. A failed status is turned into an NSError only when the caller asked for one.
 */
#include "platform/ns_data.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/file_reader.h"

namespace {

// Recovers the errno value from the reader's status and uses it twice: as the error's code and for
// the system's text in the description.
std::shared_ptr<NSError> PosixError(const absl::Status& status,
                                    const std::string& path) {
  const int errorNumber = velmora::ReadFileErrorNumber(status);
  NSError::UserInfo userInfo;
  userInfo[NSLocalizedDescriptionKey] =
      "The file \"" + path +
      "\" couldn't be read: " + std::generic_category().message(errorNumber) +
      " (" + std::string(status.message()) + ")";
  return NSError::errorWithDomain(NSPOSIXErrorDomain, errorNumber,
                                  std::move(userInfo));
}

}  // namespace

std::shared_ptr<NSData> NSData::dataWithContentsOfURL(
    const std::shared_ptr<NSURL>& url, NSDataReadingOptions /*options*/,
    std::shared_ptr<NSError>* error) {
  if (url == nullptr) return nullptr;
  std::vector<std::uint8_t> bytes;
  velmora::ReadFileOptions read;
  read.max_bytes = kNSDataMaxFileLength;
  std::size_t size = 0;
  const absl::Status status = velmora::ReadRegularFileInto(
      url->path(), read,
      [&bytes](std::size_t length) {
        // The vector must be sized before its storage is handed out, because the reader writes
        // straight into it.
        bytes.resize(length);
        return reinterpret_cast<char*>(bytes.data());
      },
      &size);
  if (!status.ok()) {
    if (error != nullptr) *error = PosixError(status, url->path());
    return nullptr;
  }
  return std::make_shared<NSData>(std::move(bytes));
}

std::shared_ptr<NSData> NSData::dataWithBytes(const void* bytes,
                                              std::size_t length) {
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  // With length 0 the pointer is never used, so null is accepted there; otherwise it must point to
  // at least length readable bytes.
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
  // A stat that fails for whatever reason counts as absent, so a dangling link or a path below an
  // unsearchable directory gives false.
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}
