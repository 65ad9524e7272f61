// The library's real pipeline end to end: frames through Velmora over the
// library's own bundle (graph resource and shipped model), 2 frames in
// flight, beside inference alone: the same model file run back to back on
// the GPU delegate with the inference stage's thread count.
//
//   BM_EndToEnd/S         Velmora::processVideoFrame -> VelmoraGpu -> the
//                         delegate; the feeder offers a frame whenever fewer
//                         than 2 are in flight (none is refused)
//   BM_InferenceAlone     Interpreter::Invoke on the shipped model's input
//   BM_EndToEndOverInference/S  the two above in alternating blocks of
//                         frames, so both see the same machine load;
//                         counters e2e_fps, inference_fps and their ratio
// S is the frame size: 0 for 640x480, 1 for 1280x720, 2 for 1920x1080,
// BGRA buffers from a pool showing a skin-coloured disc on blue.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "kit/calculators/tensor/inference_calculator_base.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"
#include "tflite/custom_ops.h"
#include "tflite/delegates/gpu/metal_delegate.h"
#include "tflite/interpreter.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/model.h"

namespace {

struct FrameSize {
  int width;
  int height;
};
constexpr FrameSize kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

double WallSeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PaintDisc(CVPixelBufferRef buffer) {
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const int width = static_cast<int>(CVPixelBufferGetWidth(buffer));
  const int height = static_cast<int>(CVPixelBufferGetHeight(buffer));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  const int r = std::min(width, height) / 4;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int dx = x - width / 2, dy = y - height / 2;
      const bool skin = dx * dx + dy * dy <= r * r;
      std::uint8_t* p = base + y * stride + 4 * x;
      p[0] = skin ? 150 : 200;
      p[1] = skin ? 172 : 80;
      p[2] = skin ? 224 : 40;
      p[3] = 255;
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// Counts deliveries and lets the feeder wait for a free slot.
class Counter : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora*, CVPixelBufferRef) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    changed_.notify_all();
  }
  // Waits until delivered >= target; false after a long wait.
  bool WaitUntil(std::int64_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return delivered_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t delivered_ = 0;
};

// A started segmenter over the library's bundle with a pool of painted
// frames of one size.
class EndToEnd {
 public:
  explicit EndToEnd(FrameSize size) {
    for (int i = 0; i < 4; ++i) {
      CVPixelBufferRef raw = nullptr;
      CVPixelBufferCreate(size.width, size.height, kCVPixelFormatType_32BGRA,
                          nullptr, &raw);
      frames_.push_back(PixelBufferRef::Adopting(raw));
      PaintDisc(raw);
    }
    segmenter_ = Velmora::init();
    segmenter_->setDelegate(counter_);
    segmenter_->startGraph();
  }

  // Runs `frames` frames with 2 in flight; false if the pipeline stalled.
  bool Run(int frames) {
    for (int i = 0; i < frames; ++i) {
      if (!counter_->WaitUntil(submitted_ - 1)) return false;
      segmenter_->processVideoFrame(frames_[submitted_ % 4].get());
      ++submitted_;
    }
    return counter_->WaitUntil(submitted_);
  }

 private:
  std::vector<PixelBufferRef> frames_;
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  std::shared_ptr<Velmora> segmenter_;
  std::int64_t submitted_ = 0;
};

// The shipped square model on the GPU delegate with the inference stage's
// default thread count.
class InferenceAlone {
 public:
  InferenceAlone() {
    std::ifstream in(
        NSBundle::bundleForClass<Velmora>()->resourcePath() + "/velmora.tflite",
        std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    bytes_ = bytes.str();
    model_ =
        tflite::FlatBufferModel::BuildFromBuffer(bytes_.data(), bytes_.size());
    if (model_ == nullptr) return;
    tflite::ops::builtin::BuiltinOpResolver resolver;
    tflite::AddGpuOnlyCustomOps(&resolver);
    tflite::InterpreterBuilder(*model_, resolver)(&interpreter_);
    if (interpreter_ == nullptr) return;
    interpreter_->SetNumThreads(kit::DefaultInferenceThreads());
    TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
    options.allow_precision_loss = true;
    delegate_ = TFLGpuDelegateCreate(&options);
    if (interpreter_->ModifyGraphWithDelegate(delegate_) != kTfLiteOk ||
        interpreter_->AllocateTensors() != kTfLiteOk) {
      interpreter_.reset();
    }
  }
  ~InferenceAlone() {
    interpreter_.reset();
    TFLGpuDelegateDelete(delegate_);
  }
  bool ok() const { return interpreter_ != nullptr; }
  bool Run(int frames) {
    for (int i = 0; i < frames; ++i) {
      if (interpreter_->Invoke() != kTfLiteOk) return false;
    }
    return true;
  }

 private:
  std::string bytes_;
  std::unique_ptr<tflite::FlatBufferModel> model_;
  std::unique_ptr<tflite::Interpreter> interpreter_;
  TfLiteDelegate* delegate_ = nullptr;
};

void BM_EndToEnd(benchmark::State& state) {
  const FrameSize size = kSizes[state.range(0)];
  EndToEnd pipeline(size);
  if (!pipeline.Run(20)) {
    state.SkipWithError("the pipeline did not deliver");
    return;
  }
  constexpr int kFrames = 64;
  for (auto _ : state) {
    if (!pipeline.Run(kFrames)) {
      state.SkipWithError("the pipeline stalled");
      return;
    }
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                         benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(size.width) + "x" +
                 std::to_string(size.height));
}
BENCHMARK(BM_EndToEnd)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_InferenceAlone(benchmark::State& state) {
  InferenceAlone inference;
  if (!inference.ok()) {
    state.SkipWithError("the shipped model did not load");
    return;
  }
  for (auto _ : state) inference.Run(1);
  state.counters["fps"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(kit::DefaultInferenceThreads()) + " threads");
}
BENCHMARK(BM_InferenceAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EndToEndOverInference(benchmark::State& state) {
  const FrameSize size = kSizes[state.range(0)];
  EndToEnd pipeline(size);
  InferenceAlone inference;
  if (!inference.ok() || !pipeline.Run(20)) {
    state.SkipWithError("the pipeline or the model did not run");
    return;
  }
  constexpr int kBlock = 32;
  double e2e_seconds = 0, inference_seconds = 0;
  std::int64_t blocks = 0;
  for (auto _ : state) {
    double t0 = WallSeconds();
    if (!pipeline.Run(kBlock)) {
      state.SkipWithError("the pipeline stalled");
      return;
    }
    double t1 = WallSeconds();
    inference.Run(kBlock);
    double t2 = WallSeconds();
    e2e_seconds += t1 - t0;
    inference_seconds += t2 - t1;
    ++blocks;
  }
  const double e2e_fps = blocks * kBlock / e2e_seconds;
  const double inference_fps = blocks * kBlock / inference_seconds;
  state.counters["e2e_fps"] = e2e_fps;
  state.counters["inference_fps"] = inference_fps;
  state.counters["e2e_over_inference"] = e2e_fps / inference_fps;
  state.SetLabel(std::to_string(size.width) + "x" +
                 std::to_string(size.height));
}
BENCHMARK(BM_EndToEndOverInference)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
