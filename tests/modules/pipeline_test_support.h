// Helpers for running the segmentation pipeline in tests: frames with a
// skin-coloured disc on a plain background, bundles holding chosen model
// files, and a graph around one "VelmoraGpu" node whose masks are collected.
#ifndef VELMORA_TESTS_MODULES_PIPELINE_TEST_SUPPORT_H_
#define VELMORA_TESTS_MODULES_PIPELINE_TEST_SUPPORT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/packet.h"
#include "kit/util/resource_bundle.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "tests/platform/temp_dir.h"

namespace velmora::testing {

struct Bgra {
  std::uint8_t b, g, r, a;
};
inline constexpr Bgra kSkin{150, 172, 224, 255};
inline constexpr Bgra kBlue{200, 80, 40, 255};
inline constexpr Bgra kGreen{60, 180, 40, 255};

// A width x height frame of `background` with a centred disc of `disc`
// whose radius is a quarter of the smaller side, in `format` (4 bytes per
// pixel, written in BGRA byte order whatever the format says).
PixelBufferRef MakeDiscFrame(int width, int height, Bgra background = kBlue,
                             Bgra disc = kSkin,
                             OSType format = kCVPixelFormatType_32BGRA);

// Statistics of a mask buffer: its size, whether every pixel has red equal
// to alpha and green and blue 0, and the mask values at the centre and near
// a corner (pixel (4, 4), or the last one in a smaller mask).
struct MaskSummary {
  int width = 0;
  int height = 0;
  bool red_equals_alpha = false;
  bool green_blue_zero = false;
  std::uint8_t centre = 0;
  std::uint8_t corner = 0;
};
MaskSummary Summarize(CVPixelBufferRef mask);

// A temporary bundle made the file lookup's library bundle while it lives.
class ModelBundle {
 public:
  ModelBundle();
  // Writes `bytes` as `name` at the top of the bundle's resources.
  void Add(const std::string& name, const std::string& bytes);
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<kit::ScopedLibraryBundleOverride> override_;
};

// The skin-tone network at the shipped sizes.
std::string SquareSkinModel();
std::string LandscapeSkinModel();

// A graph: input_video -> VelmoraGpu -> output_video, with MODEL_SELECTION
// connected to the graph side packet "model_selection" when `selection` is
// given.
std::string PipelineGraphText(bool connect_selection);

class PipelineRun {
 public:
  // Initialises the graph and observes output_video.
  absl::Status Initialize(const std::string& config_text);
  // Starts the run, with model_selection when given.
  absl::Status Start(std::optional<int> selection);
  absl::Status Send(const PixelBufferRef& frame, std::int64_t timestamp);
  // Closes the inputs and waits for the run's status.
  absl::Status Finish();

  std::vector<kit::Packet> masks();

 private:
  kit::CalculatorGraph graph_;
  std::mutex mutex_;
  std::vector<kit::Packet> masks_;
};

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_MODULES_PIPELINE_TEST_SUPPORT_H_
