// Files told apart by what they are (device and inode), not by their
// names: a second name, a link or another spelling of an input is still
// that input, and the command never writes over one.
#ifndef VELMORA_TOOLS_VELMORA_FILE_IDENTITY_H_
#define VELMORA_TOOLS_VELMORA_FILE_IDENTITY_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The file `path` names (links followed); none when it does not exist.
inline std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// True when `path` names one of `files`.
inline bool IsOneOf(const std::string& path,
                    const std::vector<FileIdentity>& files) {
  const std::optional<FileIdentity> identity = IdentityOf(path);
  if (!identity.has_value()) return false;
  for (const FileIdentity& file : files) {
    if (file.device == identity->device && file.inode == identity->inode) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_FILE_IDENTITY_H_
