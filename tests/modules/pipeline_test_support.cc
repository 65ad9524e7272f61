/*
 * Draws frames with a disc, wraps a graph around one segmentation node and measures the masks that
 * come out. A test fills a bundle that the library lookup is redirected to, then initialises,
 * starts, feeds and finishes a run, in that order, and reads the collected masks last. The graph's
 * callback appends each mask packet under a mutex, and readers get a copy taken under the same
 * mutex. Pixels are reached through a locked base address and the buffer's own row stride, since
 * rows may be padded.
 */
#include "tests/modules/pipeline_test_support.h"

#include <algorithm>
#include <cstring>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "kit/framework/timestamp.h"
#include "kit/gpu/gpu_buffer.h"
#include "platform/ns_bundle.h"
#include "tflite/testing/skin_tone_model.h"

namespace velmora::testing {

PixelBufferRef MakeDiscFrame(int width, int height, Bgra background, Bgra disc,
                             OSType format) {
  CVPixelBufferRef raw = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(width, height, format, nullptr, &raw),
            kCVReturnSuccess);
  PixelBufferRef frame = PixelBufferRef::Adopting(raw);
  CVPixelBufferLockBaseAddress(raw, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(raw));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(raw);
  const float radius = std::min(width, height) / 4.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Distances are taken from pixel centres. In a 64 x 48 frame the radius is 12 and pixel (32,
      // 24) lies 0.5 off in both directions, so it is disc; in a 1 x 1 frame the offset is 0, so
      // the only pixel is disc.
      const float dx = x + 0.5f - width / 2.0f;
      const float dy = y + 0.5f - height / 2.0f;
      const Bgra& c = dx * dx + dy * dy <= radius * radius ? disc : background;
      std::uint8_t* p = base + y * stride + 4 * x;
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = c.a;
    }
  }
  CVPixelBufferUnlockBaseAddress(raw, 0);
  return frame;
}

MaskSummary Summarize(CVPixelBufferRef mask) {
  MaskSummary summary;
  summary.width = static_cast<int>(CVPixelBufferGetWidth(mask));
  summary.height = static_cast<int>(CVPixelBufferGetHeight(mask));
  if (CVPixelBufferGetPixelFormatType(mask) != kCVPixelFormatType_32BGRA) {
    ADD_FAILURE() << "the mask is not 32-bit BGRA";
    return summary;
  }
  CVPixelBufferLockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  const auto* base =
      static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(mask));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(mask);
  // Both flags start true and one deviating pixel clears them for good. The early return above
  // leaves them false, so a mask of the wrong format fails the callers' checks too.
  summary.red_equals_alpha = true;
  summary.green_blue_zero = true;
  for (int y = 0; y < summary.height; ++y) {
    for (int x = 0; x < summary.width; ++x) {
      const std::uint8_t* p = base + y * stride + 4 * x;
      summary.green_blue_zero &= p[0] == 0 && p[1] == 0;
      summary.red_equals_alpha &= p[2] == p[3];
    }
  }
  summary.centre =
      base[(summary.height / 2) * stride + 4 * (summary.width / 2) + 2];
  // Each axis is clamped on its own, which keeps the read in bounds: a 3 x 10 mask is read at (2,
  // 4).
  const int corner_x = std::min(4, summary.width - 1);
  const int corner_y = std::min(4, summary.height - 1);
  summary.corner = base[corner_y * stride + 4 * corner_x + 2];
  CVPixelBufferUnlockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  return summary;
}

// The folder is declared before the override, so it exists when the override takes its path and is
// still there when the override is destroyed.
ModelBundle::ModelBundle()
    : override_(std::make_unique<kit::ScopedLibraryBundleOverride>(
          NSBundle::bundleWithPath(dir_.path()))) {}

void ModelBundle::Add(const std::string& name, const std::string& bytes) {
  dir_.WriteFile(name, bytes);
}

std::string SquareSkinModel() {
  return tflite::testing::BuildSkinToneModel(256, 256);
}
std::string LandscapeSkinModel() {
  return tflite::testing::BuildSkinToneModel(256, 144);
}

std::string PipelineGraphText(bool connect_selection) {
  std::string text = R"pb(
    input_stream: "input_video"
    node { calculator: "VelmoraGpu" input_stream: "IMAGE:input_video"
           output_stream: "SEGMENTATION_MASK:output_video"
  )pb";
  // The node's brace is still open at this point, so the line lands inside the node; the return
  // closes it.
  if (connect_selection) {
    text += "input_side_packet: \"MODEL_SELECTION:model_selection\"\n";
  }
  return text + "}\n";
}

absl::Status PipelineRun::Initialize(const std::string& config_text) {
  kit::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(config_text, &config)) {
    return absl::InvalidArgumentError("test graph does not parse");
  }
  absl::Status status = graph_.Initialize(config);
  if (!status.ok()) return status;
  return graph_.ObserveOutputStream("output_video",
                                    [this](const kit::Packet& packet) {
                                      std::lock_guard<std::mutex> lock(mutex_);
                                      masks_.push_back(packet);
                                      return absl::OkStatus();
                                    });
}

absl::Status PipelineRun::Start(std::optional<int> selection) {
  std::map<std::string, kit::Packet> side_packets;
  if (selection)
    side_packets["model_selection"] = kit::MakePacket<int>(*selection);
  return graph_.StartRun(side_packets);
}

absl::Status PipelineRun::Send(const PixelBufferRef& frame,
                               std::int64_t timestamp) {
  return graph_.AddPacketToInputStream(
      "input_video", kit::MakePacket<kit::GpuBuffer>(kit::GpuBuffer(frame))
                         .At(kit::Timestamp(timestamp)));
}

absl::Status PipelineRun::Finish() {
  // The wait runs even when closing failed, and the run's own error wins over the closing status,
  // so callers see why the run ended.
  absl::Status closed = graph_.CloseAllInputStreams();
  absl::Status done = graph_.WaitUntilDone();
  return done.ok() ? closed : done;
}

std::vector<kit::Packet> PipelineRun::masks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return masks_;
}

}  // namespace velmora::testing
