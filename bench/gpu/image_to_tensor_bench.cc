// A BGRA frame of 640x480, 1280x720 or 1920x1080 into a float RGB0 tensor of
// 256x256 or 256x144 in [0, 1], all on one thread: the fused kernel (each
// path, and planning every call), its plain reference loop, OpenCV's resize
// + channel mix + convert sequence in three orders, a memset of the tensor
// (the floor of any conversion) and a memcpy of the frame.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "kit/gpu/kernels/image_to_tensor.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"

namespace kit {
namespace {

// Each benchmark builds a Workload from its index arguments, runs one conversion per iteration on
// the same frame and tensor buffers, and calls Finish to label the run with the real sizes. The
// first argument picks the frame and the second the tensor; BM_ImageToTensor also reads a third,
// the kernel path. The buffers are filled before the timed loop, so only the conversion is
// measured. The OpenCV variants wrap those same buffers and change a process-wide thread setting,
// which they put back at the end.
struct Size {
  int width;
  int height;
};
constexpr Size kFrames[] = {{640, 480}, {1280, 720}, {1920, 1080}};
// 256x144 has the 16:9 shape of the two larger frames. The loops in Sizes and SizesAndPaths
// hard-code the lengths of both tables, so a new entry needs a new bound there.
constexpr Size kTensors[] = {{256, 256}, {256, 144}};

// The member order matters: frame_size and tensor_size are declared first because the two vectors
// are sized from them. At 1280x720 the frame takes 1280 * 720 * 4 = 3,686,400 bytes.
struct Workload {
  explicit Workload(const benchmark::State& state)
      : frame_size(kFrames[state.range(0)]),
        tensor_size(kTensors[state.range(1)]),
        frame(static_cast<std::size_t>(frame_size.width) * frame_size.height *
              4),
        tensor(static_cast<std::size_t>(tensor_size.width) *
               tensor_size.height * 4) {
    // The fixed seed gives every benchmark of one frame size the same pixels, so their times
    // compare like with like.
    std::mt19937 random(7);
    for (std::uint8_t& b : frame) b = static_cast<std::uint8_t>(random());
  }
  ConstBgraView frame_view() const {
    return {frame.data(), frame_size.width, frame_size.height,
            frame_size.width * 4};
  }
  TensorPixelsView tensor_view() {
    return {tensor.data(), tensor_size.width, tensor_size.height};
  }
  // cv::Mat takes rows before columns, so height comes first. The header neither copies nor owns
  // the pixels, so the Workload must outlive it.
  cv::Mat frame_mat() {
    return cv::Mat(frame_size.height, frame_size.width, CV_8UC4, frame.data());
  }
  cv::Mat tensor_mat() {
    return cv::Mat(tensor_size.height, tensor_size.width, CV_32FC4,
                   tensor.data());
  }

  Size frame_size;
  Size tensor_size;
  std::vector<std::uint8_t> frame;
  std::vector<float> tensor;
};

// Turns the indices into readable sizes: arguments 1 and 1 give "1280x720 to 256x144".
void Finish(benchmark::State& state, const Workload& work) {
  state.SetLabel(std::to_string(work.frame_size.width) + "x" +
                 std::to_string(work.frame_size.height) + " to " +
                 std::to_string(work.tensor_size.width) + "x" +
                 std::to_string(work.tensor_size.height));
}

// The converter as a stage holds it: planned once for the stream.
void BM_ImageToTensor(benchmark::State& state) {
  Workload work(state);
  const auto path = static_cast<KernelPath>(state.range(2));
  // Checked before a converter is built for the path, since SizesAndPaths registers every path
  // whatever the CPU supports.
  if (!KernelPathAvailable(path)) {
    state.SkipWithError("kernel path not available on this CPU");
    return;
  }
  ImageToTensorConverter converter(path);
  for (auto _ : state) {
    if (!converter.Convert(work.frame_view(), {}, work.tensor_view()).ok()) {
      state.SkipWithError("conversion failed");
    }
    // A compiler barrier: it makes the tensor writes count as observed, so they are not dropped as
    // unused.
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// Planning every call.
void BM_ImageToTensorOneOff(benchmark::State& state) {
  Workload work(state);
  for (auto _ : state) {
    if (!ImageToTensor(work.frame_view(), {}, work.tensor_view()).ok()) {
      state.SkipWithError("conversion failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// Takes the same arguments as BM_ImageToTensorOneOff, so the two times compare directly.
void BM_ImageToTensorReference(benchmark::State& state) {
  Workload work(state);
  for (auto _ : state) {
    if (!ImageToTensorReference(work.frame_view(), {}, work.tensor_view())
             .ok()) {
      state.SkipWithError("conversion failed");
    }
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// Source channel of tensor channels 0..3 (B, G, R, A in the frame); -1
// fills the channel with zeros.
constexpr int kMix[] = {2, 0, 1, 1, 0, 2, -1, 3};

// resize, mixChannels in 8 bits, convertTo.
void BM_OpenCvResizeMixConvert(benchmark::State& state) {
  Workload work(state);
  cv::setNumThreads(1);
  cv::Mat frame = work.frame_mat(), tensor = work.tensor_mat();
  // mixChannels needs its destination allocated beforehand, while resize allocates small in the
  // first iteration and reuses it afterwards.
  cv::Mat small, mixed(tensor.size(), CV_8UC4);
  for (auto _ : state) {
    cv::resize(frame, small, tensor.size(), 0, 0, cv::INTER_LINEAR);
    cv::mixChannels(&small, 1, &mixed, 1, kMix, 4);
    // The tensor header already has the right size and type, so convertTo writes straight into
    // work.tensor; 255 becomes 1.0.
    mixed.convertTo(tensor, CV_32F, 1.0 / 255.0);
    benchmark::ClobberMemory();
  }
  Finish(state, work);
  // The thread count is global to OpenCV; a negative value restores the default, so later
  // benchmarks don't inherit the single thread.
  cv::setNumThreads(-1);
}

// resize, convertTo, mixChannels in floats.
void BM_OpenCvResizeConvertMix(benchmark::State& state) {
  Workload work(state);
  cv::setNumThreads(1);
  cv::Mat frame = work.frame_mat(), tensor = work.tensor_mat();
  cv::Mat small, converted;
  for (auto _ : state) {
    cv::resize(frame, small, tensor.size(), 0, 0, cv::INTER_LINEAR);
    small.convertTo(converted, CV_32F, 1.0 / 255.0);
    // Here the mix moves four floats per pixel, 16 bytes instead of 4, but only at tensor size.
    cv::mixChannels(&converted, 1, &tensor, 1, kMix, 4);
    benchmark::ClobberMemory();
  }
  Finish(state, work);
  cv::setNumThreads(-1);
}

// mixChannels on the frame, resize, convertTo.
void BM_OpenCvMixResizeConvert(benchmark::State& state) {
  Workload work(state);
  cv::setNumThreads(1);
  cv::Mat frame = work.frame_mat(), tensor = work.tensor_mat();
  // Mixing first touches every frame pixel: 2,073,600 at 1920x1080, against 65,536 once shrunk to
  // 256x256.
  cv::Mat mixed(frame.size(), CV_8UC4), small;
  for (auto _ : state) {
    cv::mixChannels(&frame, 1, &mixed, 1, kMix, 4);
    cv::resize(mixed, small, tensor.size(), 0, 0, cv::INTER_LINEAR);
    small.convertTo(tensor, CV_32F, 1.0 / 255.0);
    benchmark::ClobberMemory();
  }
  Finish(state, work);
  cv::setNumThreads(-1);
}

// Only the frame size affects this; runs that differ just in the tensor index do the same work.
void BM_FrameMemcpy(benchmark::State& state) {
  Workload work(state);
  std::vector<std::uint8_t> copy(work.frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), work.frame.data(), copy.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(copy.size()));
  Finish(state, work);
}

// Writing the tensor's bytes: the floor of any conversion.
void BM_TensorMemset(benchmark::State& state) {
  Workload work(state);
  for (auto _ : state) {
    // size() counts floats, hence the factor: 256x256 gives 262,144 floats, or 1,048,576 bytes.
    std::memset(work.tensor.data(), 0, work.tensor.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  Finish(state, work);
}

// The order {frame, tensor} must match the range(0) and range(1) that Workload reads.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int tensor = 0; tensor < 2; ++tensor) {
    for (int frame = 0; frame < 3; ++frame) b->Args({frame, tensor});
  }
}

// Appends the path as an integer, which BM_ImageToTensor casts back from range(2); 3 paths, 2
// tensors and 3 frames make 18 runs.
void SizesAndPaths(benchmark::internal::Benchmark* b) {
  for (KernelPath path :
       {KernelPath::kAuto, KernelPath::kScalar, KernelPath::kAvx2}) {
    for (int tensor = 0; tensor < 2; ++tensor) {
      for (int frame = 0; frame < 3; ++frame) {
        b->Args({frame, tensor, static_cast<int>(path)});
      }
    }
  }
}

BENCHMARK(BM_ImageToTensor)
    ->Apply(SizesAndPaths)
    ->ArgNames({"frame", "tensor", "path"});
BENCHMARK(BM_ImageToTensorOneOff)->Apply(Sizes)->ArgNames({"frame", "tensor"});
BENCHMARK(BM_ImageToTensorReference)
    ->Apply(Sizes)
    ->ArgNames({"frame", "tensor"});
BENCHMARK(BM_OpenCvResizeMixConvert)
    ->Apply(Sizes)
    ->ArgNames({"frame", "tensor"});
BENCHMARK(BM_OpenCvResizeConvertMix)
    ->Apply(Sizes)
    ->ArgNames({"frame", "tensor"});
BENCHMARK(BM_OpenCvMixResizeConvert)
    ->Apply(Sizes)
    ->ArgNames({"frame", "tensor"});
BENCHMARK(BM_TensorMemset)->Apply(Sizes)->ArgNames({"frame", "tensor"});
BENCHMARK(BM_FrameMemcpy)->Apply(Sizes)->ArgNames({"frame", "tensor"});

}  // namespace
}  // namespace kit
