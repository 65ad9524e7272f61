// Frames through the real pipeline: the shipped graph resource
// ("velmora_gpu.binarypb" of the library's bundle, input_video ->
// VelmoraGpu -> output_video), with the skin-tone network as both models,
// fed pixel buffers whose size, row layout, pixel format and pixels come
// from the input.
//
// Input: a 7-byte header, then pixels.
//   bytes 0-1  width, bytes 2-3 height (little-endian; 0 and sides above
//              16384 must be refused by the pixel-buffer calls; frames of
//              more than 2^19 pixels are skipped to keep runs short)
//   byte 4     row layout: the bytes added to each row of wrapped memory,
//              or log2 of the row alignment (mod 13) of a made buffer
//   byte 5     pixel format: BGRA, RGBA, ARGB, 8-bit, 32-bit float,
//              half-float RGBA, float RGBA, or (7) an unknown code
//   byte 6     bit 0: wrap the input's memory (CVPixelBufferCreateWithBytes)
//              rather than make a buffer; bits 1-2: the wrapped memory
//              starts that many bytes past an aligned address; bit 3: model
//              selection 1 (256 x 144 tensors) rather than 0
//   the rest   the pixels, repeated over the rows (zeros when none)
//
// Each frame goes into a running graph (kept between inputs, one per model
// selection, and made again after a run fails; two threads and one GPU
// context shared by all), and the harness waits until the graph is idle.
// Findings beside crashes and sanitizer reports: a BGRA frame that yields no
// mask or fails the run; a mask that is not a 32-bit BGRA buffer of the frame's
// size with red equal to alpha and green and blue 0; a frame of another format
// that yields a mask of another size; a wait that does not end within its
// deadline. Run it with -detect_leaks=0 (see CMakeLists.txt): the per-input
// leak check races with the live pipeline.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/support/deadline.h"
#include "fuzz/support/finding.h"
#include "fuzz/support/quiet_logs.h"
#include "fuzz/support/skin_tone_bundle.h"
#include "kit/calculators/core/constant_side_packet_calculator.pb.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_graph.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/gpu_service.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/ns_bundle.h"
#include "platform/ns_data.h"
#include "platform/ns_url.h"
#include "segmenter/velmora.h"

namespace velmora::fuzz {
namespace {

constexpr size_t kHeaderBytes = 7;
constexpr size_t kMaxPixels = size_t{1} << 19;

const OSType kFormats[] = {
    kCVPixelFormatType_32BGRA,
    kCVPixelFormatType_32RGBA,
    kCVPixelFormatType_32ARGB,
    kCVPixelFormatType_OneComponent8,
    kCVPixelFormatType_OneComponent32Float,
    kCVPixelFormatType_64RGBAHalf,
    kCVPixelFormatType_128RGBAFloat,
    FourCharCode("fuzz"),
};

// The shipped graph resource, with model selection `selection` produced
// inside the graph when it is 1.
kit::CalculatorGraphConfig PipelineConfig(int selection) {
  static const kit::CalculatorGraphConfig shipped = [] {
    std::shared_ptr<NSBundle> bundle = NSBundle::bundleForClass<Velmora>();
    std::shared_ptr<NSURL> url =
        bundle == nullptr
            ? nullptr
            : bundle->URLForResource(Velmora::kGraphResourceName, "binarypb");
    std::shared_ptr<NSData> data =
        NSData::dataWithContentsOfURL(url, 0, nullptr);
    kit::CalculatorGraphConfig config;
    if (data == nullptr ||
        !config.ParseFromArray(data->bytes(),
                               static_cast<int>(data->length()))) {
      Finding("the shipped graph resource cannot be read");
    }
    return config;
  }();
  kit::CalculatorGraphConfig config = shipped;
  // The machine's core count is no property of a frame: two threads keep
  // the pipeline concurrent without most of a restart going on threads.
  if (config.num_threads() == 0) config.set_num_threads(2);
  if (selection == 0) return config;
  for (auto& node : *config.mutable_node()) {
    if (node.calculator() == "VelmoraGpu") {
      node.add_input_side_packet("MODEL_SELECTION:fuzz_model_selection");
    }
  }
  auto* constant = config.add_node();
  constant->set_calculator("ConstantSidePacketCalculator");
  constant->add_output_side_packet("PACKET:fuzz_model_selection");
  constant->mutable_options()
      ->MutableExtension(kit::ConstantSidePacketCalculatorOptions::ext)
      ->add_packet()
      ->set_int_value(selection);
  return config;
}

// One running pipeline, kept from input to input while it has not failed.
class Pipeline {
 public:
  explicit Pipeline(int selection) {
    // One GPU context for every pipeline of the process, as an application
    // would share one; a context per restart would start threads of its
    // own each time.
    static const std::shared_ptr<kit::GpuContext> gpu = [] {
      absl::StatusOr<std::shared_ptr<kit::GpuContext>> context =
          kit::GpuContext::Create();
      if (!context.ok()) Finding("no GPU context");
      return *context;
    }();
    if (!graph_.Initialize(PipelineConfig(selection)).ok() ||
        !graph_.SetServiceObject(kit::kGpuService, gpu).ok() ||
        !graph_
             .ObserveOutputStream("output_video",
                                  [this](const kit::Packet& packet) {
                                    std::lock_guard<std::mutex> lock(mu_);
                                    masks_.push_back(packet);
                                    return absl::OkStatus();
                                  })
             .ok() ||
        !graph_.StartRun({}).ok()) {
      Finding("the pipeline does not start");
    }
  }
  ~Pipeline() {
    (void)graph_.CloseAllInputStreams();
    (void)graph_.WaitUntilDone();
  }

  // Sends the frame and waits until the graph is idle: the run's status
  // then, and the masks that came out.
  absl::Status Send(const PixelBufferRef& frame,
                    std::vector<kit::Packet>* masks) {
    absl::Status status = graph_.AddPacketToInputStream(
        "input_video", kit::MakePacket<kit::GpuBuffer>(kit::GpuBuffer(frame))
                           .At(kit::Timestamp(next_timestamp_++)));
    absl::Status idle = graph_.WaitUntilIdle();
    std::lock_guard<std::mutex> lock(mu_);
    masks->swap(masks_);
    masks_.clear();
    return status.ok() ? idle : status;
  }

 private:
  kit::CalculatorGraph graph_;
  int64_t next_timestamp_ = 0;
  std::mutex mu_;
  std::vector<kit::Packet> masks_;
};

std::unique_ptr<Pipeline>& PipelineFor(int selection) {
  static std::unique_ptr<Pipeline> pipelines[2];
  std::unique_ptr<Pipeline>& pipeline = pipelines[selection];
  if (pipeline == nullptr) pipeline = std::make_unique<Pipeline>(selection);
  return pipeline;
}

void FreeBytes(void* refcon, const void*) { std::free(refcon); }

// Fills the first `row_bytes` of each row with the pixel bytes, repeated.
VELMORA_FUZZ_HARNESS_LOOP void Fill(uint8_t* base, size_t stride,
                                    size_t row_bytes, size_t height,
                                    const uint8_t* pixels, size_t count) {
  size_t next = 0;
  for (size_t y = 0; y < height; ++y) {
    uint8_t* row = base + y * stride;
    if (count == 0) {
      std::memset(row, 0, row_bytes);
      continue;
    }
    for (size_t x = 0; x < row_bytes; ++x) {
      row[x] = pixels[next];
      next = next + 1 == count ? 0 : next + 1;
    }
  }
}

VELMORA_FUZZ_HARNESS_LOOP void CheckMask(const kit::Packet& packet,
                                         size_t width, size_t height) {
  if (!packet.Has<kit::GpuBuffer>()) Finding("the mask is not a GpuBuffer");
  CVPixelBufferRef mask = packet.Get<kit::GpuBuffer>().GetCVPixelBufferRef();
  if (CVPixelBufferGetWidth(mask) != width ||
      CVPixelBufferGetHeight(mask) != height) {
    Finding("the mask does not have the frame's size");
  }
  if (CVPixelBufferGetPixelFormatType(mask) != kCVPixelFormatType_32BGRA) {
    Finding("the mask is not 32-bit BGRA");
  }
  CVPixelBufferLockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  const auto* base =
      static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(mask));
  const size_t stride = CVPixelBufferGetBytesPerRow(mask);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* p = base + y * stride + 4 * x;
      if (p[0] != 0 || p[1] != 0 || p[2] != p[3]) {
        Finding("a mask pixel is not (0, 0, v, v)");
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::QuietLogs();
  velmora::fuzz::UseSkinToneBundle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::fuzz;
  if (size < kHeaderBytes) return 0;
  const size_t width = data[0] | (data[1] << 8);
  const size_t height = data[2] | (data[3] << 8);
  const uint8_t layout = data[4];
  const OSType format = kFormats[data[5] % 8];
  const bool wrap = data[6] & 1;
  const size_t offset = (data[6] >> 1) & 3;
  const int selection = (data[6] >> 3) & 1;
  const uint8_t* pixels = data + kHeaderBytes;
  const size_t pixel_bytes = size - kHeaderBytes;
  const size_t bpp = CVPixelFormatTypeBytesPerPixel(format);
  const bool valid_size = width >= 1 && height >= 1 &&
                          width <= kCVPixelBufferMaxDimension &&
                          height <= kCVPixelBufferMaxDimension;
  if (valid_size && width * height > kMaxPixels) return 0;

  CVPixelBufferRef raw = nullptr;
  CVReturn made;
  if (wrap) {
    // Sides the call must refuse get a token allocation: it may not touch
    // the memory.
    const size_t stride = width * (bpp == 0 ? 4 : bpp) + layout;
    void* memory = std::malloc(valid_size ? stride * height + offset + 1 : 64);
    if (memory == nullptr) return 0;
    uint8_t* base = static_cast<uint8_t*>(memory) + offset;
    if (valid_size && bpp != 0) {
      Fill(base, stride, width * bpp, height, pixels, pixel_bytes);
    }
    made = CVPixelBufferCreateWithBytes(width, height, format, base, stride,
                                        &FreeBytes, memory, nullptr, &raw);
  } else {
    CVPixelBufferAttributes attributes;
    attributes.bytesPerRowAlignment = size_t{1} << (layout % 13);
    made = CVPixelBufferCreate(width, height, format, &attributes, &raw);
    if (made == kCVReturnSuccess) {
      Fill(static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(raw)),
           CVPixelBufferGetBytesPerRow(raw), width * bpp, height, pixels,
           pixel_bytes);
    }
  }
  if (!valid_size || bpp == 0) {
    if (made == kCVReturnSuccess || raw != nullptr) {
      Finding("a pixel buffer of an invalid size or format was made");
    }
    return 0;
  }
  if (made != kCVReturnSuccess) Finding("a valid pixel buffer was refused");
  const PixelBufferRef frame = PixelBufferRef::Adopting(raw);

  Deadline deadline("a frame through the pipeline", PhaseLimit());
  std::unique_ptr<Pipeline>& pipeline = PipelineFor(selection);
  std::vector<kit::Packet> masks;
  absl::Status status = pipeline->Send(frame, &masks);
  for (const kit::Packet& mask : masks) CheckMask(mask, width, height);
  const bool bgra = format == kCVPixelFormatType_32BGRA;
  if (Verbose()) {
    std::fprintf(stderr, "%zux%zu format %08x: %zu mask(s), %s\n", width,
                 height, format, masks.size(), status.ToString().c_str());
  }
  if (bgra && (!status.ok() || masks.size() != 1)) {
    Finding("a BGRA frame of " + std::to_string(width) + "x" +
            std::to_string(height) + " gave " + std::to_string(masks.size()) +
            " masks: " + status.ToString());
  }
  if (masks.size() > 1) Finding("one frame gave more than one mask");
  if (!status.ok()) {
    deadline.Set("the end of a failed pipeline run", PhaseLimit());
    pipeline.reset();
  }
  return 0;
}
