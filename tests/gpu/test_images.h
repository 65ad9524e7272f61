// Small owned images with padded rows for the kernel tests, filled with
// random or given bytes; the padding carries a sentinel so that tests can see
// a kernel never writes past a row. Also the kernel paths to test: suites
// derived from KernelPathTest run each case once per path, and report the
// paths this CPU lacks as skipped.
#ifndef VELMORA_TESTS_GPU_TEST_IMAGES_H_
#define VELMORA_TESTS_GPU_TEST_IMAGES_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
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

inline const char* KernelPathName(KernelPath path) {
  switch (path) {
    case KernelPath::kAuto:
      return "Auto";
    case KernelPath::kScalar:
      return "Scalar";
    case KernelPath::kAvx2:
      return "Avx2";
    case KernelPath::kAvx512:
      return "Avx512";
  }
  return "Unknown";
}

// Names a path in test reports.
inline void PrintTo(KernelPath path, std::ostream* os) {
  *os << KernelPathName(path);
}

// The CPU features a path needs, as /proc/cpuinfo names them.
inline const char* KernelPathFeatures(KernelPath path) {
  switch (path) {
    case KernelPath::kAvx2:
      return "avx2";
    case KernelPath::kAvx512:
      return "avx512f and avx512bw";
    default:
      return "nothing";
  }
}

// The path the running KernelPathTest case is about; empty outside one.
inline std::optional<KernelPath>& PathUnderTest() {
  static std::optional<KernelPath> path;
  return path;
}

// A suite whose cases run once per kernel path (INSTANTIATE_KERNEL_PATHS).
// On a CPU that lacks a path, its cases are reported as skipped with the
// path's name, so a path that never ran shows in every test report.
class KernelPathTest : public ::testing::TestWithParam<KernelPath> {
 protected:
  void SetUp() override {
    if (!KernelPathAvailable(GetParam())) {
      GTEST_SKIP() << KernelPathName(GetParam())
                   << " kernel path not run: CPU lacks "
                   << KernelPathFeatures(GetParam());
    }
    PathUnderTest() = GetParam();
  }
  void TearDown() override { PathUnderTest().reset(); }
};

#define INSTANTIATE_KERNEL_PATHS(suite)                                       \
  INSTANTIATE_TEST_SUITE_P(                                                   \
      Path, suite,                                                            \
      ::testing::Values(::kit::KernelPath::kScalar, ::kit::KernelPath::kAvx2, \
                        ::kit::KernelPath::kAvx512),                          \
      [](const ::testing::TestParamInfo<::kit::KernelPath>& info) {           \
        return std::string(::kit::KernelPathName(info.param));                \
      })

// The kernel paths to compare with the reference: inside a KernelPathTest
// case, its one path; elsewhere every path this CPU can run, kAuto excluded.
inline std::vector<KernelPath> KernelPathsUnderTest() {
  if (PathUnderTest().has_value()) return {*PathUnderTest()};
  std::vector<KernelPath> paths;
  for (KernelPath path :
       {KernelPath::kScalar, KernelPath::kAvx2, KernelPath::kAvx512}) {
    if (KernelPathAvailable(path)) paths.push_back(path);
  }
  return paths;
}

}  // namespace kit

#endif  // VELMORA_TESTS_GPU_TEST_IMAGES_H_
