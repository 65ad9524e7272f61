/*
 * Decides how a tensor can feed a model input and carries out the channel-dropping copy when
 * memory cannot be shared. The inference stage calls MatchInput for each input, then binds the
 * tensor or calls CopyFirstChannels according to the answer.
 */
#include "kit/calculators/tensor/inference_calculator_tensors.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace kit {
namespace {

constexpr int kDelegateChannels = 4;

// [1, 1, 256, 3] becomes [256, 3]. A shape made up of ones becomes empty, so [1, 1] and a scalar
// compare equal.
std::vector<int> WithoutLeadingOnes(const std::vector<int>& dims) {
  size_t first = 0;
  while (first < dims.size() && dims[first] == 1) ++first;
  return std::vector<int>(dims.begin() + first, dims.end());
}

}  // namespace

Tensor::Shape ShapeOf(const TfLiteTensor& tensor) {
  std::vector<int> dims;
  // A tensor without dims yields an empty shape, the same as a scalar.
  if (tensor.dims != nullptr) {
    dims.assign(tensor.dims->data, tensor.dims->data + tensor.dims->size);
  }
  return Tensor::Shape(std::move(dims));
}

std::string ShapeString(const Tensor::Shape& shape) {
  return absl::StrCat("[", absl::StrJoin(shape.dims, ", "), "]");
}

absl::StatusOr<InputFeed> MatchInput(const std::string& stage, int position,
                                     const Tensor& tensor,
                                     const TfLiteTensor& model_input) {
  const Tensor::Shape want = ShapeOf(model_input);
  if (tensor.element_type() != Tensor::ElementType::kFloat32) {
    return absl::InvalidArgumentError(
        absl::StrCat(stage, ": input tensor ", position,
                     " must hold 32-bit floats for the model input of shape ",
                     ShapeString(want), "."));
  }
  const std::vector<int>& have = tensor.shape().dims;
  if (WithoutLeadingOnes(have) == WithoutLeadingOnes(want.dims)) {
    return InputFeed::kInPlace;
  }
  const std::vector<int>& w = want.dims;
  // Here the ranks must agree, since leading ones are not set aside: a model input of [1, 256,
  // 256, 3] takes [1, 256, 256, 4] but not [256, 256, 4]. The size test also keeps std::equal
  // within both vectors.
  if (!w.empty() && w.size() == have.size() && w.back() < kDelegateChannels &&
      w.back() > 0 && have.back() == kDelegateChannels &&
      std::equal(w.begin(), w.end() - 1, have.begin())) {
    return InputFeed::kFirstChannels;
  }
  return absl::InvalidArgumentError(absl::StrCat(
      stage, ": input tensor ", position, " has shape ",
      ShapeString(tensor.shape()),
      ", which does not fit the model input of "
      "shape ",
      ShapeString(want),
      " (a model input of fewer than 4 channels takes a tensor of 4)."));
}

void CopyFirstChannels(const float* src, std::int64_t pixels, int channels,
                       float* dst) {
  for (std::int64_t p = 0; p < pixels; ++p) {
    // With 3 channels, pixel 2 is read from src + 8 and written to dst + 6; the fourth value is
    // skipped.
    std::memcpy(dst + p * channels, src + p * kDelegateChannels,
                sizeof(float) * channels);
  }
}

}  // namespace kit
