/*
 * Keeps a path unchanged and percent-encodes it on each request for the URL text.
 */
#include "platform/ns_url.h"

std::shared_ptr<NSURL> NSURL::fileURLWithPath(std::string path) {
  return std::make_shared<NSURL>(std::move(path));
}

std::string NSURL::absoluteString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Unsigned, so bytes from 0x80 up still index kHex within bounds: 0xE9 gives %E9.
  for (unsigned char c : path_) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z') || c == '/' || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}
