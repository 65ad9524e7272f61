// What the mask effects do to the masks, measured side by side in one run
// (each benchmark runs once; the figures are its counters):
//
//   BM_StillSubjectFlips/S   the real clip (vtest.avi of Debian's opencv-doc,
//                            768x576, 795 frames) through the shipped model,
//                            then temporal smoothing of strength S/10: among
//                            pixels whose grey level changes by less than 3
//                            from the previous frame, the share of person
//                            pixels (mask >= 128 in either frame) whose side
//                            changes (counter flip_rate, and ratio_to_off,
//                            S = 0 divided by S); and among moving person
//                            pixels (grey change of 24 or more), the share
//                            whose side differs from the raw mask's
//                            (moving_differ: what the smoothing trails)
//   BM_MovingEdgeLag/S/C     a bar moving 6 px a frame over a textured
//                            ground (C = 0: bright on dark; 1: dark green on
//                            grey, of about the ground's grey level), its
//                            exact mask smoothed at strength S/10: how many
//                            frames the smoothed leading edge
//                            trails the raw one (lag_frames) and the ghost
//                            left behind (ghost_pixels per frame, mask >= 128
//                            where the raw mask is not)
//   BM_BoundaryFScore/R/E    the person photos' evaluation split
//                            (/work/shared/data/ccp photos 0805-1004 with
//                            their masks) at full resolution through the
//                            shipped model; R = 0: the plain bilinear mask;
//                            otherwise edge refinement of radius R and
//                            epsilon 10^-E: mean boundary F-score (boundary
//                            pixels matched within 0.75% of the diagonal)
//                            and mean IoU, both at 128
//   BM_BoundaryCeiling/K     the same figures for masks no refinement of
//                            this model's mask could beat: the truth through
//                            the model's grid (K = 0), the truth put in
//                            where the model is unsure (K = 1, 2)
//
// Without the clip or the photos a benchmark is skipped with a message.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "frontend/effects/edge_refinement.h"
#include "frontend/effects/temporal_smoothing.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "opencv2/videoio.hpp"
#include "platform/cv_pixel_buffer.h"
#include "segmenter/velmora_pipeline.h"

namespace velmora::effects {
namespace {

namespace fs = std::filesystem;

constexpr char kClip[] = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// The shipped model's mask of a BGR picture, at the picture's size (the
// library's own graph resource: the mask in red).
class Masker {
 public:
  bool ok() const { return pipeline_ != nullptr; }
  Masker() {
    auto started = VelmoraPipeline::Start(VelmoraPipeline::Options());
    if (started.ok()) pipeline_ = *std::move(started);
  }
  cv::Mat Mask(const cv::Mat& bgr) {
    CVPixelBufferRef frame = nullptr;
    CVPixelBufferCreate(bgr.cols, bgr.rows, kCVPixelFormatType_32BGRA, nullptr,
                        &frame);
    CVPixelBufferLockBaseAddress(frame, 0);
    cv::Mat bgra(bgr.rows, bgr.cols, CV_8UC4,
                 CVPixelBufferGetBaseAddress(frame),
                 CVPixelBufferGetBytesPerRow(frame));
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    CVPixelBufferUnlockBaseAddress(frame, 0);
    auto ticket = pipeline_->Submit(frame);
    CVPixelBufferRelease(frame);
    if (!ticket.ok()) return cv::Mat();
    auto output = pipeline_->Collect(*ticket);
    if (!output.ok()) return cv::Mat();
    CVPixelBufferRef mask = output->get();
    CVPixelBufferLockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
    cv::Mat view(static_cast<int>(CVPixelBufferGetHeight(mask)),
                 static_cast<int>(CVPixelBufferGetWidth(mask)), CV_8UC4,
                 CVPixelBufferGetBaseAddress(mask),
                 CVPixelBufferGetBytesPerRow(mask));
    cv::Mat red;
    cv::extractChannel(view, red, 2);
    CVPixelBufferUnlockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
    return red;
  }

 private:
  std::unique_ptr<VelmoraPipeline> pipeline_;
};

kit::ConstBgraView ViewOf(const cv::Mat& bgra) {
  return {bgra.data, bgra.cols, bgra.rows,
          static_cast<std::ptrdiff_t>(bgra.step)};
}
ConstPlane PlaneOf(const cv::Mat& gray) {
  return {gray.data, gray.cols, gray.rows,
          static_cast<std::ptrdiff_t>(gray.step)};
}
Plane PlaneOf(cv::Mat& gray) {
  return {gray.data, gray.cols, gray.rows,
          static_cast<std::ptrdiff_t>(gray.step)};
}

// The clip's frames (BGRA) and the model's raw masks, read once.
struct Clip {
  std::vector<cv::Mat> frames;
  std::vector<cv::Mat> masks;
};
const Clip* TheClip() {
  static const Clip* clip = [] {
    auto* c = new Clip;
    cv::VideoCapture video(kClip);
    Masker masker;
    if (!video.isOpened() || !masker.ok()) return c;
    for (cv::Mat bgr; video.read(bgr);) {
      cv::Mat bgra;
      cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
      c->masks.push_back(masker.Mask(bgr));
      c->frames.push_back(bgra);
    }
    return c;
  }();
  return clip;
}

struct Stability {
  double flip_rate = 0;  // on still pixels
  double trailing = 0;   // on moving pixels: sides that differ from raw
};

Stability Measure(const Clip& clip, double strength) {
  TemporalSmoother smoother;
  cv::Mat previous_out, previous_grey;
  std::int64_t flips = 0, person = 0, moving = 0, differ = 0;
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    cv::Mat out(clip.masks[i].size(), CV_8UC1);
    (void)smoother.Process(ViewOf(clip.frames[i]), PlaneOf(clip.masks[i]),
                           strength, PlaneOf(out));
    cv::Mat grey;
    cv::cvtColor(clip.frames[i], grey, cv::COLOR_BGRA2GRAY);
    if (i > 0) {
      cv::Mat diff;
      cv::absdiff(grey, previous_grey, diff);
      const cv::Mat still = diff < 3;
      const cv::Mat now = out >= 128;
      const cv::Mat before = previous_out >= 128;
      const cv::Mat changed = (now != before) & still;
      const cv::Mat either = (now | before) & still;
      flips += cv::countNonZero(changed);
      person += cv::countNonZero(either);
      // Moving person pixels: the grey level changed by 24 or more and the
      // raw mask holds the person there now or held it before.
      const cv::Mat raw_now = clip.masks[i] >= 128;
      const cv::Mat moved = (diff >= 24) & (raw_now | before);
      moving += cv::countNonZero(moved);
      differ += cv::countNonZero(moved & (raw_now != now));
    }
    previous_out = out;
    previous_grey = grey;
  }
  Stability result;
  result.flip_rate = person > 0 ? static_cast<double>(flips) / person : 0;
  result.trailing = moving > 0 ? static_cast<double>(differ) / moving : 0;
  return result;
}

void BM_StillSubjectFlips(benchmark::State& state) {
  const Clip* clip = TheClip();
  if (clip->frames.empty()) {
    state.SkipWithError("no vtest.avi (opencv-doc) or no model to run");
    return;
  }
  const double strength = state.range(0) / 10.0;
  Stability measured;
  for (auto _ : state) measured = Measure(*clip, strength);
  const double rate = measured.flip_rate;
  state.counters["flip_rate"] = rate;
  state.counters["ratio_to_off"] =
      rate > 0 ? Measure(*clip, 0).flip_rate / rate : 0;
  state.counters["moving_differ"] = measured.trailing;
  state.SetLabel("strength " + std::to_string(strength).substr(0, 3));
}
BENCHMARK(BM_StillSubjectFlips)
    ->DenseRange(0, 10, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_MovingEdgeLag(benchmark::State& state) {
  const double strength = state.range(0) / 10.0;
  const bool same_grey = state.range(1) == 1;
  const cv::Scalar bar =
      same_grey ? cv::Scalar(40, 90, 30, 255) : cv::Scalar(200, 190, 210, 255);
  constexpr int kWidth = 640, kHeight = 120, kSpeed = 6, kFrames = 60;
  double lag_sum = 0, ghost_sum = 0;
  for (auto _ : state) {
    TemporalSmoother smoother;
    cv::Mat ground(kHeight, kWidth, CV_8UC4);
    cv::randu(ground, cv::Scalar(40, 40, 40, 255), cv::Scalar(70, 70, 70, 256));
    lag_sum = ghost_sum = 0;
    for (int t = 0; t < kFrames; ++t) {
      const int left = 20 + t * kSpeed;
      const int right = left + 120;
      cv::Mat frame = ground.clone();
      cv::Mat raw(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
      frame(cv::Rect(left, 20, right - left, 80)).setTo(bar);
      raw(cv::Rect(left, 20, right - left, 80)).setTo(255);
      cv::Mat out(kHeight, kWidth, CV_8UC1);
      (void)smoother.Process(ViewOf(frame), PlaneOf(raw), strength,
                             PlaneOf(out));
      if (t < 5) continue;
      // The leading edge on the middle row: the last pixel at 128 or more.
      const std::uint8_t* row = out.ptr<std::uint8_t>(60);
      int edge = 0;
      for (int x = 0; x < kWidth; ++x) {
        if (row[x] >= 128) edge = x;
      }
      lag_sum += static_cast<double>(right - 1 - edge) / kSpeed;
      ghost_sum += cv::countNonZero((out >= 128) & (raw < 128));
    }
  }
  state.counters["lag_frames"] = lag_sum / (kFrames - 5);
  state.counters["ghost_pixels"] = ghost_sum / (kFrames - 5);
  state.SetLabel("strength " + std::to_string(strength).substr(0, 3) +
                 (same_grey ? ", bar of the ground's grey" : ", bright bar"));
}
BENCHMARK(BM_MovingEdgeLag)
    ->Args({0, 0})
    ->Args({8, 0})
    ->Args({10, 0})
    ->Args({0, 1})
    ->Args({8, 1})
    ->Args({10, 1})
    ->Iterations(1);

// The photos of the evaluation split with their truth and raw masks.
struct Photo {
  cv::Mat bgra, truth, raw;
};
const std::vector<Photo>* ThePhotos() {
  static const std::vector<Photo>* photos = [] {
    auto* list = new std::vector<Photo>;
    const fs::path root = fs::path(VELMORA_SHARED_DIR) / "data" / "ccp";
    Masker masker;
    if (!masker.ok()) return list;
    for (int n = 805; n <= 1004; ++n) {
      char name[16];
      std::snprintf(name, sizeof(name), "%04d", n);
      cv::Mat bgr =
          cv::imread((root / "photos" / (std::string(name) + ".jpg")).string());
      cv::Mat truth =
          cv::imread((root / "masks" / (std::string(name) + ".png")).string(),
                     cv::IMREAD_GRAYSCALE);
      if (bgr.empty() || truth.empty() || truth.size() != bgr.size()) continue;
      Photo photo;
      cv::cvtColor(bgr, photo.bgra, cv::COLOR_BGR2BGRA);
      photo.truth = truth;
      photo.raw = masker.Mask(bgr);
      if (!photo.raw.empty()) list->push_back(std::move(photo));
    }
    return list;
  }();
  return photos;
}

cv::Mat Boundary(const cv::Mat& binary) {
  cv::Mat eroded;
  cv::erode(binary, eroded, cv::Mat::ones(3, 3, CV_8U));
  return binary & ~eroded;
}

// Boundary F-score of `mask` against `truth`, both taken at 128.
double BoundaryF(const cv::Mat& mask, const cv::Mat& truth) {
  const cv::Mat a = Boundary(mask >= 128), b = Boundary(truth >= 128);
  const double tolerance =
      0.0075 * std::hypot(static_cast<double>(mask.cols), mask.rows);
  cv::Mat dist_a, dist_b;
  cv::distanceTransform(~a, dist_a, cv::DIST_L2, 3);
  cv::distanceTransform(~b, dist_b, cv::DIST_L2, 3);
  const int na = cv::countNonZero(a), nb = cv::countNonZero(b);
  if (na == 0 && nb == 0) return 1;
  if (na == 0 || nb == 0) return 0;
  const double precision =
      cv::countNonZero((dist_b <= tolerance) & a) / static_cast<double>(na);
  const double recall =
      cv::countNonZero((dist_a <= tolerance) & b) / static_cast<double>(nb);
  return precision + recall > 0 ? 2 * precision * recall / (precision + recall)
                                : 0;
}

double Iou(const cv::Mat& mask, const cv::Mat& truth) {
  const cv::Mat a = mask >= 128, b = truth >= 128;
  const int u = cv::countNonZero(a | b);
  return u > 0 ? cv::countNonZero(a & b) / static_cast<double>(u) : 1;
}

void BM_BoundaryFScore(benchmark::State& state) {
  const std::vector<Photo>* photos = ThePhotos();
  if (photos->empty()) {
    state.SkipWithError("no person photos under /work/shared/data/ccp");
    return;
  }
  RefineOptions options;
  options.radius = static_cast<int>(state.range(0));
  options.epsilon = std::pow(10.0, -static_cast<double>(state.range(1)));
  double f = 0, iou = 0;
  for (auto _ : state) {
    f = iou = 0;
    for (const Photo& photo : *photos) {
      cv::Mat out = photo.raw.clone();
      if (options.radius > 0) {
        (void)RefineMask(ViewOf(photo.bgra), PlaneOf(photo.raw), options,
                         PlaneOf(out));
      }
      f += BoundaryF(out, photo.truth);
      iou += Iou(out, photo.truth);
    }
  }
  state.counters["f_score"] = f / photos->size();
  state.counters["iou"] = iou / photos->size();
  state.counters["photos"] = static_cast<double>(photos->size());
  state.SetLabel(options.radius == 0
                     ? "bilinear"
                     : "refined r" + std::to_string(options.radius) +
                           " eps 1e-" + std::to_string(state.range(1)));
}
BENCHMARK(BM_BoundaryFScore)
    ->Args({0, 0})
    ->Args({4, 3})
    ->Args({8, 2})
    ->Args({8, 3})
    ->Args({8, 4})
    ->Args({12, 3})
    ->Args({16, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What any refinement of the mask could reach: K = 0, the true mask drawn
// down to the model's 256 x 256 grid and up again bilinearly (what the
// resolution alone costs); K = 1, the raw mask with the truth put in where
// the model is unsure (0.1 < mask < 0.9); K = 2, as 1 over 0.02 .. 0.98.
void BM_BoundaryCeiling(benchmark::State& state) {
  const std::vector<Photo>* photos = ThePhotos();
  if (photos->empty()) {
    state.SkipWithError("no person photos under /work/shared/data/ccp");
    return;
  }
  const int kind = static_cast<int>(state.range(0));
  double f = 0, iou = 0;
  for (auto _ : state) {
    f = iou = 0;
    for (const Photo& photo : *photos) {
      cv::Mat out;
      if (kind == 0) {
        cv::Mat small;
        cv::resize(photo.truth, small, cv::Size(256, 256), 0, 0,
                   cv::INTER_AREA);
        cv::resize(small, out, photo.truth.size(), 0, 0, cv::INTER_LINEAR);
      } else {
        const int low = kind == 1 ? 25 : 5, high = kind == 1 ? 230 : 250;
        out = photo.raw.clone();
        photo.truth.copyTo(out, (photo.raw > low) & (photo.raw < high));
      }
      f += BoundaryF(out, photo.truth);
      iou += Iou(out, photo.truth);
    }
  }
  state.counters["f_score"] = f / photos->size();
  state.counters["iou"] = iou / photos->size();
  state.SetLabel(kind == 0   ? "truth through a 256 grid"
                 : kind == 1 ? "truth where 0.1 < mask < 0.9"
                             : "truth where 0.02 < mask < 0.98");
}
BENCHMARK(BM_BoundaryCeiling)
    ->DenseRange(0, 2, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::effects
