// Small owned images with padded rows for the kernel tests, filled with
// random or given bytes; the padding carries a sentinel so that tests can see
// a kernel never writes past a row. Also the list of kernel paths to test.
#ifndef VELMORA_TESTS_GPU_TEST_IMAGES_H_
#define VELMORA_TESTS_GPU_TEST_IMAGES_H_

#include <cstdint>
#include <random>
#include <vector>

#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace kit {

inline constexpr std::uint8_t kPaddingSentinel = 0xCD;

struct TestImage {
  TestImage(int width, int height, int bytes_per_pixel, int padding_bytes)
      : width(width),
        height(height),
        bytes_per_pixel(bytes_per_pixel),
        bytes_per_row(width * bytes_per_pixel + padding_bytes),
        bytes(static_cast<std::size_t>(bytes_per_row) * height,
              kPaddingSentinel) {}

  void FillRandom(std::mt19937& random) {
    for (int y = 0; y < height; ++y) {
      for (int i = 0; i < width * bytes_per_pixel; ++i) {
        bytes[y * bytes_per_row + i] = static_cast<std::uint8_t>(random());
      }
    }
  }

  std::uint8_t* pixel(int x, int y) {
    return bytes.data() + y * bytes_per_row + x * bytes_per_pixel;
  }

  BgraView bgra() { return {bytes.data(), width, height, bytes_per_row}; }
  ConstBgraView const_bgra() const {
    return {bytes.data(), width, height, bytes_per_row};
  }

  // True when no padding byte changed.
  bool PaddingIntact() const {
    for (int y = 0; y < height; ++y) {
      for (int i = width * bytes_per_pixel; i < bytes_per_row; ++i) {
        if (bytes[y * bytes_per_row + i] != kPaddingSentinel) return false;
      }
    }
    return true;
  }

  int width;
  int height;
  int bytes_per_pixel;
  int bytes_per_row;
  std::vector<std::uint8_t> bytes;
};

// The pixels of two images of the same geometry, padding excluded, agree.
inline bool SamePixels(const TestImage& a, const TestImage& b) {
  for (int y = 0; y < a.height; ++y) {
    for (int i = 0; i < a.width * a.bytes_per_pixel; ++i) {
      if (a.bytes[y * a.bytes_per_row + i] !=
          b.bytes[y * b.bytes_per_row + i]) {
        return false;
      }
    }
  }
  return true;
}

// Every kernel path this CPU can run, kAuto excluded.
inline std::vector<KernelPath> AvailableKernelPaths() {
  std::vector<KernelPath> paths;
  for (KernelPath path :
       {KernelPath::kScalar, KernelPath::kAvx2, KernelPath::kAvx512}) {
    if (KernelPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

}  // namespace kit

#endif  // VELMORA_TESTS_GPU_TEST_IMAGES_H_
