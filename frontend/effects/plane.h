// Views of 8-bit one-channel planes (a mask, a grey picture) for the
// front ends' effect kernels, and a plane that owns its bytes. A view owns
// nothing and is valid while the memory it points into lives. Plain values;
// not synchronised.
#ifndef VELMORA_FRONTEND_EFFECTS_PLANE_H_
#define VELMORA_FRONTEND_EFFECTS_PLANE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

namespace velmora::effects {

// A width x height plane of bytes; row y starts at data + y * bytes_per_row.
template <typename Byte>
struct BasicPlane {
  Byte* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t bytes_per_row = 0;

  Byte* row(int y) const { return data + y * bytes_per_row; }
  Byte& at(int x, int y) const { return row(y)[x]; }

  // A writable plane reads as a read-only one.
  template <typename B = Byte, typename = std::enable_if_t<!std::is_const_v<B>>>
  operator BasicPlane<const B>() const {
    return {data, width, height, bytes_per_row};
  }
};

using Plane = BasicPlane<std::uint8_t>;
using ConstPlane = BasicPlane<const std::uint8_t>;

inline ConstPlane AsConst(const Plane& plane) {
  return {plane.data, plane.width, plane.height, plane.bytes_per_row};
}

// A plane with unpadded rows of its own.
class OwnedPlane {
 public:
  OwnedPlane() = default;
  OwnedPlane(int width, int height, std::uint8_t fill = 0)
      : width_(width),
        height_(height),
        bytes_(static_cast<std::size_t>(width) * height, fill) {}

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return bytes_.empty(); }
  Plane view() { return {bytes_.data(), width_, height_, width_}; }
  ConstPlane view() const { return {bytes_.data(), width_, height_, width_}; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Runs fn(begin, end) over rows [0, height) of an image `width` pixels wide,
// as one call or in bands on other threads (a GPU context's RunInRowBands),
// and returns when every band has run. A kernel given none runs its rows
// on the calling thread.
using RowBands = std::function<void(int width, int height,
                                    const std::function<void(int, int)>& fn)>;

inline void RunRows(const RowBands* bands, int width, int height,
                    const std::function<void(int, int)>& fn) {
  if (bands == nullptr || !*bands) {
    fn(0, height);
  } else {
    (*bands)(width, height, fn);
  }
}

}  // namespace velmora::effects

#endif  // VELMORA_FRONTEND_EFFECTS_PLANE_H_
