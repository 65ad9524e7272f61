// Runs of the segmenter's real pipeline that fail mid-stream: a model file
// that is no model, a model that fails at its first frame, a model whose
// output the mask stage refuses, and a frame the pipeline refuses after
// good ones. Each time the run ends with an error naming the fault, the
// segmenter refuses every later frame and delivers nothing more, its
// threads go when it is released, nothing leaks (LeakSanitizer, at exit),
// and the next segmenter in the same process segments normally.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/util/resource_bundle.h"
#include "platform/cf_holder.h"
#include "platform/ns_error.h"
#include "segmenter/velmora.h"
#include "tests/platform/temp_dir.h"
#include "tflite/testing/model_builder.h"
#include "tools/soak/frame_source.h"
#include "tools/soak/observed_velmora.h"
#include "tools/soak/process_stats.h"

namespace velmora::soak {
namespace {

using ::testing::HasSubstr;

constexpr auto kPatience = std::chrono::seconds(60);

class Recorder : public VelmoraDelegate {
 public:
  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef pixelBuffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_.emplace_back(static_cast<int>(CVPixelBufferGetWidth(pixelBuffer)),
                        static_cast<int>(CVPixelBufferGetHeight(pixelBuffer)));
    changed_.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience,
                             [&] { return sizes_.size() >= count; });
  }
  std::vector<std::pair<int, int>> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, int>> sizes_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string LibraryFile(const std::string& name) {
  return ReadFile(NSBundle::bundleForClass<Velmora>()->resourcePath() + "/" +
                  name);
}

// A folder that is the segmenter's bundle (with the library's own graph
// resource) and the kit's file lookup bundle (with `model` as
// velmora.tflite) while it lives.
class FaultBundle {
 public:
  explicit FaultBundle(const std::string& model) {
    const std::string graph = std::string(Velmora::kGraphResourceName) + "." +
                              Velmora::kGraphResourceExtension;
    dir_.WriteFile(graph, LibraryFile(graph));
    dir_.WriteFile("velmora.tflite", model);
    std::shared_ptr<NSBundle> bundle = NSBundle::bundleWithPath(dir_.path());
    ObservedVelmora::setGraphBundle(bundle);
    override_ = std::make_unique<kit::ScopedLibraryBundleOverride>(bundle);
  }
  ~FaultBundle() { ObservedVelmora::setGraphBundle(nullptr); }

 private:
  TempDir dir_;
  std::unique_ptr<kit::ScopedLibraryBundleOverride> override_;
};

PixelBufferRef Frame(int width, int height,
                     OSType format = kCVPixelFormatType_32BGRA) {
  CVPixelBufferRef raw = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(width, height, format, nullptr, &raw),
            kCVReturnSuccess);
  return PixelBufferRef::Adopting(raw);
}

// One 1x1 convolution from a [1, side, side, 4] input to one channel.
std::string ConvModel(int side, int channels_out) {
  tflite::testing::ModelBuilder b;
  const int input = b.AddInput({1, side, side, 4});
  const int weights = b.AddConstant(
      {channels_out, 1, 1, 4}, std::vector<float>(4 * channels_out, 0.25f));
  const int bias =
      b.AddConstant({channels_out}, std::vector<float>(channels_out, 0.0f));
  const int output = b.AddTensor({1, side, side, channels_out});
  b.AddOperator(tflite::BuiltinOperator_CONV_2D, {input, weights, bias},
                {output}, tflite::Conv2DParams{});
  b.SetOutputs({output});
  return b.Build();
}

// The process's threads, once the first thread besides the main one has
// come and gone: ThreadSanitizer's runtime starts a thread of its own then.
int SettledThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

bool WaitForThreads(int at_most) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ThreadCount() > at_most) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The run's end, with its error; "did not end" when it does not end in
// time (the wait then runs on in the background until the release).
std::string RunError(KitGraph& graph) {
  auto ended = std::async(std::launch::async, [&graph] {
    std::shared_ptr<NSError> error;
    const bool ok = graph.waitUntilDoneWithError(&error);
    return ok      ? std::string("ended without an error")
           : error ? error->localizedDescription()
                   : std::string("failed without an error");
  });
  if (ended.wait_for(kPatience) != std::future_status::ready) {
    return "did not end";
  }
  return ended.get();
}

struct FaultCase {
  std::string name;
  std::string model;    // velmora.tflite
  int good_frames;      // frames segmented before the fault
  OSType fault_format;  // of the frame that meets the fault
  std::string message;  // part of the run's error
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class MidStreamFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MidStreamFaultTest, LaterFramesAreRefusedAndTheNextSegmenterWorks) {
  const FaultCase& c = GetParam();
  const int threads_before = SettledThreadCount();
  {
    FaultBundle bundle(c.model.empty() ? LibraryFile("velmora.tflite")
                                       : c.model);
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<ObservedVelmora> segmenter =
        Velmora::init<ObservedVelmora>();
    ASSERT_NE(segmenter->kitGraph(), nullptr);
    segmenter->setDelegate(recorder);
    segmenter->startGraph();
    for (int i = 0; i < c.good_frames; ++i) {
      segmenter->processVideoFrame(Frame(64, 48).get());
      ASSERT_TRUE(recorder->WaitFor(i + 1)) << "frame " << i;
    }
    segmenter->processVideoFrame(Frame(64, 48, c.fault_format).get());
    KitGraph& graph = *segmenter->kitGraph();
    EXPECT_THAT(RunError(graph), HasSubstr(c.message));

    // Refused from now on: nothing enters, nothing comes out.
    for (int i = 0; i < 20; ++i) {
      segmenter->processVideoFrame(Frame(64, 48).get());
      EXPECT_FALSE(graph.sendPixelBuffer(Frame(64, 48).get(),
                                         Velmora::kInputStream,
                                         KitPacketTypePixelBuffer));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder->sizes().size(), static_cast<size_t>(c.good_frames));
    EXPECT_LE(graph.framesInFlight(), 1);
    segmenter.reset();
  }
  EXPECT_TRUE(WaitForThreads(threads_before));

  // The next segmenter, over the library's own bundle, segments.
  auto recorder = std::make_shared<Recorder>();
  std::shared_ptr<ObservedVelmora> segmenter = Velmora::init<ObservedVelmora>();
  segmenter->setDelegate(recorder);
  segmenter->startGraph();
  for (int i = 0; i < 5; ++i) {
    segmenter->processVideoFrame(Frame(320, 240).get());
    ASSERT_TRUE(recorder->WaitFor(i + 1)) << "frame " << i;
  }
  for (const auto& size : recorder->sizes()) {
    EXPECT_EQ(size, std::make_pair(320, 240));
  }
  segmenter.reset();
  EXPECT_TRUE(WaitForThreads(threads_before));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MidStreamFaultTest,
    ::testing::Values(
        FaultCase{"NotAModel", "not a model at all", 0,
                  kCVPixelFormatType_32BGRA,
                  "Failed to load TfLite model from blob."},
        FaultCase{"WrongInputShapeFailsTheFirstFrame", ConvModel(128, 1), 0,
                  kCVPixelFormatType_32BGRA,
                  "which does not fit the model input of shape [1, 128, 128, "
                  "4]"},
        FaultCase{"OutputTheMaskStageRefuses", ConvModel(256, 2), 0,
                  kCVPixelFormatType_32BGRA, "channel"},
        FaultCase{"FrameThePipelineRefusesAfterGoodOnes", "", 5,
                  kCVPixelFormatType_32RGBA,
                  "Only BGRA/RGBA textures are supported"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace velmora::soak
