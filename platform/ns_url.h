// NSURL: a file URL, the way bundles name their resources. Immutable, held by
// std::shared_ptr; a null pointer is nil.
#ifndef VELMORA_PLATFORM_NS_URL_H_
#define VELMORA_PLATFORM_NS_URL_H_

#include <memory>
#include <string>

class NSURL {
 public:
  // A URL for a file system path, taken as given (not checked, not resolved).
  static std::shared_ptr<NSURL> fileURLWithPath(std::string path);

  const std::string& path() const { return path_; }
  // "file://" followed by the path with every byte outside the unreserved
  // characters and "/" percent-encoded.
  std::string absoluteString() const;
  std::string description() const { return absoluteString(); }

  explicit NSURL(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

#endif  // VELMORA_PLATFORM_NS_URL_H_
