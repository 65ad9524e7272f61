/*
 * Finds the binary that the dynamic loader mapped at an address and derives the bundle folder from
 * that binary's path. Lookups by address and for the executable meet in BundleForBinary, which
 * does not check that the folder exists, while bundleWithPath skips the naming rule and does
 * check. Nothing is cached, so each lookup asks the system again.
 */
#include "platform/ns_bundle.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace {

std::string ExecutablePath() {
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// The path of the loaded binary that contains `address`, or empty.
std::string BinaryContaining(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (address == nullptr ||
      dladdr1(address, &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return std::string();
  }
  // The executable's link map has an empty name.
  if (map->l_name == nullptr || map->l_name[0] == '\0') {
    return ExecutablePath();
  }
  return map->l_name;
}

std::shared_ptr<NSBundle> BundleForBinary(const std::string& binary) {
  if (binary.empty()) return nullptr;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(binary, error);
  if (error) return nullptr;
  // lexically_normal works on the text alone: /a/./b/../libx.so becomes /a/libx.so, and symbolic
  // links are not followed.
  return std::make_shared<NSBundle>(
      NSBundle::bundlePathForBinary(absolute.lexically_normal().string()));
}

}  // namespace

std::string NSBundle::bundlePathForBinary(const std::string& binaryPath) {
  const std::filesystem::path binary(binaryPath);
  const std::string file = binary.filename().string();
  std::string name = file;
  // Shared libraries: lib<name>.so or lib<name>.so.<version>.
  const std::size_t so = name.find(".so");
  // In libfoo.so.1 the ".so" is at 6 and name[9] is '.', so it counts. In foo.sound the next
  // character is 'u', so it does not.
  const bool sharedLibrary =
      so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.');
  // Requiring so > 3 leaves lib.so its name, which would otherwise be erased down to ".so".
  if (sharedLibrary && so > 3 && name.compare(0, 3, "lib") == 0) {
    name.erase(0, 3);
  }
  const std::size_t dot = name.find('.');
  // A leading dot is kept, so .tool becomes .tool.bundle and not a bare ".bundle".
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  if (name.empty() || name == ".") name = file;
  return (binary.parent_path() / (name + ".bundle")).string();
}

std::shared_ptr<NSBundle> NSBundle::bundleContainingAddress(
    const void* address) {
  std::string binary = BinaryContaining(address);
  if (binary.empty()) binary = ExecutablePath();
  return BundleForBinary(binary);
}

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
  return BundleForBinary(ExecutablePath());
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  std::error_code error;
  if (path.empty() || !std::filesystem::is_directory(path, error)) {
    return nullptr;
  }
  return std::make_shared<NSBundle>(path);
}

std::shared_ptr<NSURL> NSBundle::URLForResource(
    const std::string& name, const std::string& extension) const {
  if (name.empty()) return nullptr;
  std::string path = path_;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  if (!extension.empty()) path += "." + extension;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return nullptr;
  return NSURL::fileURLWithPath(std::move(path));
}
