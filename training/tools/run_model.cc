// Runs a segmentation model over photos on the project's runtime, with the
// pipeline's preprocessing, and writes each photo's mask at the photo's size.
//
//   velmora_run_model --model FILE --out DIR [options] IMAGE...
//     --reference       reference kernels instead of the GPU delegate
//     --threads N       delegate threads (default 1)
//     --range LO,HI     input value range (default 0,1)
//     --class K         the model has class scores: the mask is the softmax
//                       probability of class K
//     --argmax          with --class: the mask is 1 where K is the top class
//     --raw             also write DIR/<stem>.in.f32 (the input tensor) and
//                       DIR/<stem>.out.f32 (the first output, as produced)
//     --bench N         after the photos, time N invocations and print the
//                       median in milliseconds
//
// DIR/<stem>.png is 8-bit, photo-sized: the mask value limited to [0, 1],
// quantised to 8 bits at the model's output size, then scaled back to the
// photo bilinearly, as the pipeline does.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "opencv2/imgcodecs.hpp"
#include "training/tools/model_runner.h"

namespace velmora::training {
namespace {

struct Options {
  std::string model;
  std::string out;
  bool reference = false;
  int threads = 1;
  float lo = 0.0f, hi = 1.0f;
  int person_class = -1;
  bool argmax = false;
  bool raw = false;
  int bench = 0;
  std::vector<std::string> images;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      return i + 1 < argc ? std::string(argv[++i]) : std::string();
    };
    if (a == "--model") {
      o.model = next();
    } else if (a == "--out") {
      o.out = next();
    } else if (a == "--reference") {
      o.reference = true;
    } else if (a == "--threads") {
      if (!absl::SimpleAtoi(next(), &o.threads) || o.threads < 1) return false;
    } else if (a == "--range") {
      std::vector<std::string> parts = absl::StrSplit(next(), ',');
      if (parts.size() != 2 || !absl::SimpleAtof(parts[0], &o.lo) ||
          !absl::SimpleAtof(parts[1], &o.hi)) {
        return false;
      }
    } else if (a == "--class") {
      if (!absl::SimpleAtoi(next(), &o.person_class) || o.person_class < 0) {
        return false;
      }
    } else if (a == "--argmax") {
      o.argmax = true;
    } else if (a == "--raw") {
      o.raw = true;
    } else if (a == "--bench") {
      if (!absl::SimpleAtoi(next(), &o.bench) || o.bench < 0) return false;
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else {
      o.images.push_back(a);
    }
  }
  return !o.model.empty() && (!o.out.empty() || o.images.empty());
}

// The mask value per output cell: the first channel, or a class's softmax
// probability (or top-class indicator) when the model scores classes.
cv::Mat MaskValues(const cv::Mat& output, int channels, const Options& o) {
  const int w = output.cols / channels;
  cv::Mat values(output.rows, w, CV_32F);
  for (int y = 0; y < output.rows; ++y) {
    const float* row = output.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      const float* cell = row + x * channels;
      if (o.person_class < 0) {
        values.at<float>(y, x) = cell[0];
        continue;
      }
      const float top = *std::max_element(cell, cell + channels);
      if (o.argmax) {
        values.at<float>(y, x) = cell[o.person_class] >= top ? 1.0f : 0.0f;
        continue;
      }
      double sum = 0;
      for (int c = 0; c < channels; ++c) sum += std::exp(cell[c] - top);
      values.at<float>(y, x) =
          static_cast<float>(std::exp(cell[o.person_class] - top) / sum);
    }
  }
  return values;
}

bool WriteFloats(const std::string& path, const float* data, size_t count) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), count * sizeof(float));
  return static_cast<bool>(f);
}

int Run(const Options& o) {
  auto model = RunnableModel::Load(o.model, !o.reference, o.threads);
  if (!model.ok()) {
    std::fprintf(stderr, "%s\n", model.status().ToString().c_str());
    return 1;
  }
  RunnableModel& m = **model;
  if (o.person_class >= m.output_channels()) {
    std::fprintf(stderr, "class %d out of range\n", o.person_class);
    return 1;
  }
  if (!o.out.empty()) std::filesystem::create_directories(o.out);
  for (const std::string& path : o.images) {
    auto rgb = ReadRgb(path);
    if (!rgb.ok()) {
      std::fprintf(stderr, "%s\n", rgb.status().ToString().c_str());
      return 1;
    }
    absl::Status s = m.SetInputFromRgb(*rgb, o.lo, o.hi);
    if (s.ok()) s = m.Invoke();
    if (!s.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), s.ToString().c_str());
      return 1;
    }
    const cv::Mat output = m.Output();
    const std::string stem =
        o.out + "/" + std::filesystem::path(path).stem().string();
    auto mask = MaskToFrame(MaskValues(output, m.output_channels(), o),
                            rgb->cols, rgb->rows);
    if (!mask.ok() || !cv::imwrite(stem + ".png", *mask)) {
      std::fprintf(stderr, "%s: cannot write the mask\n", path.c_str());
      return 1;
    }
    if (o.raw) {
      const TfLiteTensor* in = m.interpreter().input_tensor(0);
      if (!WriteFloats(stem + ".in.f32",
                       reinterpret_cast<const float*>(in->data.raw),
                       in->bytes / sizeof(float)) ||
          !WriteFloats(stem + ".out.f32",
                       reinterpret_cast<const float*>(output.data),
                       output.total())) {
        std::fprintf(stderr, "%s: cannot write raw tensors\n", path.c_str());
        return 1;
      }
    }
  }
  if (o.bench > 0) {
    std::vector<double> ms;
    for (int i = 0; i < o.bench; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!m.Invoke().ok()) return 1;
      ms.push_back(std::chrono::duration<double, std::milli>(
                       std::chrono::steady_clock::now() - t0)
                       .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("median_ms %.4f min_ms %.4f\n", ms[ms.size() / 2], ms[0]);
  }
  return 0;
}

}  // namespace
}  // namespace velmora::training

int main(int argc, char** argv) {
  velmora::training::Options options;
  if (!velmora::training::Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --model FILE --out DIR [--reference] [--threads "
                 "N] [--range LO,HI] [--class K [--argmax]] [--raw] [--bench "
                 "N] IMAGE...\n",
                 argv[0]);
    return 2;
  }
  return velmora::training::Run(options);
}
