// The cost of each mask effect stage's kernel at 1280x720 on one thread,
// fast form on each kernel path beside the plain reference form, so the
// ratios come from one run:
//
//   BM_Smoothing/P         temporal smoothing (strength 0.6)
//   BM_Refinement/P        edge refinement (radius 8, grid factor 4)
//   BM_Shaping/P/F         threshold 0.5, softness 0.3, feather F (0, -2 or
//                          8)
//   BM_AllThree/P          the three one after the other, the default chain
//   BM_*Reference          the reference forms (smoothing, shaping at
//                          feather 0; the refinement reference is too slow
//                          to run per frame and is timed once)
//
// P: 0 scalar, 1 AVX2 (a path the CPU lacks is skipped with a message).
// Budgets: smoothing 0.3 ms, refinement 1.5 ms, shaping 0.5 ms.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "frontend/effects/edge_refinement.h"
#include "frontend/effects/mask_shaping.h"
#include "frontend/effects/temporal_smoothing.h"
#include "kit/gpu/kernels/kernel_path.h"

namespace velmora::effects {
namespace {

// Times three mask kernels, smoothing, refinement and shaping, on one synthetic 1280x720 frame and
// mask, each beside a reference form. Every case draws its input from a single shared scene and
// writes its result to that scene's output plane. Cases with a path argument first go through a
// check that either picks the kernel path or skips the run. The chained case passes one stage's
// output to the next, so its time can be set against the sum of the separate ones.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Holds a bright disc on a dark ground, with a mask that agrees with it: 240 inside, 10 outside.
// The fixed seed makes the pixels the same in every run. The views point into the vectors, so
// these must not be resized while a view is in use.
struct Scene {
  Scene()
      : frame(kWidth * kHeight * 4),
        mask(kWidth * kHeight),
        out(kWidth * kHeight) {
    std::mt19937 random(3);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // Strictly inside radius 300 around (640, 400): x = 939 on row 400 gives 299 * 299 = 89401
        // and is inside, x = 940 gives exactly 90000 and is outside. The disc never touches the
        // frame's border.
        const bool inside =
            (x - 640) * (x - 640) + (y - 400) * (y - 400) < 300 * 300;
        std::uint8_t* p = &frame[(y * kWidth + x) * 4];
        // One draw of 0 to 5 is shared by the three colour channels; the largest sum, 200 + 5,
        // still fits a byte.
        const int noise = static_cast<int>(random() % 6);
        p[0] = static_cast<std::uint8_t>((inside ? 180 : 60) + noise);
        p[1] = static_cast<std::uint8_t>((inside ? 150 : 70) + noise);
        p[2] = static_cast<std::uint8_t>((inside ? 200 : 50) + noise);
        p[3] = 255;
        mask[y * kWidth + x] = inside ? 240 : 10;
      }
    }
  }
  kit::ConstBgraView frame_view() const {
    return {frame.data(), kWidth, kHeight, kWidth * 4};
  }
  ConstPlane mask_view() const {
    return {mask.data(), kWidth, kHeight, kWidth};
  }
  Plane out_view() { return {out.data(), kWidth, kHeight, kWidth}; }

  std::vector<std::uint8_t> frame, mask, out;
};

// Built on the first call and never freed. Callers fetch it before their timed loop, so filling it
// is not measured.
Scene& TheScene() {
  static Scene* scene = new Scene;
  return *scene;
}

// Sets the path from the first argument, 0 for scalar and anything else for AVX2. On false the run
// is already marked as skipped, and the caller must return without entering its loop.
bool PathOrSkip(benchmark::State& state, kit::KernelPath* path) {
  *path =
      state.range(0) == 0 ? kit::KernelPath::kScalar : kit::KernelPath::kAvx2;
  if (!kit::KernelPathAvailable(*path)) {
    state.SkipWithError("this CPU has no AVX2");
    return false;
  }
  state.SetLabel(state.range(0) == 0 ? "scalar" : "avx2");
  return true;
}

void BM_Smoothing(benchmark::State& state) {
  kit::KernelPath path;
  if (!PathOrSkip(state, &path)) return;
  Scene& scene = TheScene();
  // Lives outside the loop, so whatever it keeps between frames carries over from one iteration to
  // the next.
  TemporalSmoother smoother(path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(smoother.Process(
        scene.frame_view(), scene.mask_view(), 0.6, scene.out_view()));
  }
}
BENCHMARK(BM_Smoothing)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SmoothingReference(benchmark::State& state) {
  Scene& scene = TheScene();
  TemporalSmootherReference smoother;
  for (auto _ : state) {
    benchmark::DoNotOptimize(smoother.Process(
        scene.frame_view(), scene.mask_view(), 0.6, scene.out_view()));
  }
}
BENCHMARK(BM_SmoothingReference)->Unit(benchmark::kMicrosecond);

void BM_Refinement(benchmark::State& state) {
  kit::KernelPath path;
  if (!PathOrSkip(state, &path)) return;
  Scene& scene = TheScene();
  for (auto _ : state) {
    benchmark::DoNotOptimize(RefineMask(scene.frame_view(), scene.mask_view(),
                                        RefineOptions{}, scene.out_view(),
                                        path));
  }
}
BENCHMARK(BM_Refinement)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RefinementReference(benchmark::State& state) {
  Scene& scene = TheScene();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RefineMaskReference(scene.frame_view(), scene.mask_view(),
                            RefineOptions{}, scene.out_view()));
  }
}
// A fixed count of 1 stops the library from repeating the run to reach its minimum time.
BENCHMARK(BM_RefinementReference)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Shaping(benchmark::State& state) {
  kit::KernelPath path;
  if (!PathOrSkip(state, &path)) return;
  Scene& scene = TheScene();
  const ShapingOptions options{0.5, 0.3, static_cast<int>(state.range(1))};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ShapeMask(scene.mask_view(), options, scene.out_view(), path));
  }
}
// Each pair is path, then feather: {1, -2} is AVX2 with feather -2.
BENCHMARK(BM_Shaping)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, -2})
    ->Args({1, -2})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Unit(benchmark::kMicrosecond);

void BM_ShapingReference(benchmark::State& state) {
  Scene& scene = TheScene();
  // Feather 0 matches the {0, 0} and {1, 0} runs above, the ones to compare this with.
  const ShapingOptions options{0.5, 0.3, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ShapeMaskReference(scene.mask_view(), options, scene.out_view()));
  }
}
BENCHMARK(BM_ShapingReference)->Unit(benchmark::kMicrosecond);

void BM_AllThree(benchmark::State& state) {
  kit::KernelPath path;
  if (!PathOrSkip(state, &path)) return;
  Scene& scene = TheScene();
  TemporalSmoother smoother(path);
  // Holds the smoothed mask, so that refinement reads one plane and writes another.
  std::vector<std::uint8_t> a(kWidth * kHeight);
  const Plane first{a.data(), kWidth, kHeight, kWidth};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        smoother.Process(scene.frame_view(), scene.mask_view(), 0.6, first));
    benchmark::DoNotOptimize(RefineMask(
        scene.frame_view(), first, RefineOptions{}, scene.out_view(), path));
    // Shapes in place, with the same plane as input and output. Refinement rewrites that plane in
    // the next iteration, so shaping never works on its own earlier result.
    benchmark::DoNotOptimize(
        ShapeMask(scene.out_view(), {0.5, 0.3, 0}, scene.out_view(), path));
  }
}
BENCHMARK(BM_AllThree)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::effects
