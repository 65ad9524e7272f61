// Test helpers: a model loaded from bytes with an interpreter over it, on
// the reference path or with the GPU delegate applied, and comparisons of
// float outputs. Each object owns everything it needs and tears down in the
// required order (interpreter, then delegate, then model and bytes).
#ifndef VELMORA_TESTS_TFLITE_DELEGATE_DELEGATE_TEST_UTIL_H_
#define VELMORA_TESTS_TFLITE_DELEGATE_DELEGATE_TEST_UTIL_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "tflite/delegates/gpu/metal_delegate.h"
#include "tflite/interpreter.h"
#include "tflite/model.h"

namespace velmora::testing {

struct LoadedModel {
  ~LoadedModel();

  std::string bytes;
  std::unique_ptr<tflite::FlatBufferModel> model;
  TfLiteDelegate* delegate = nullptr;  // owned; null on the reference path
  std::unique_ptr<tflite::Interpreter> interpreter;

  // Copies `values` into input `i` (sizes must match).
  void SetInput(int i, const std::vector<float>& values);
  std::vector<float> Output(int i) const;
};

// Builds the interpreter with the built-in resolver plus the GPU-only custom
// operators, applies a delegate made with `options` when given, and
// allocates with the tensor memory `layout`.
absl::StatusOr<std::unique_ptr<LoadedModel>> LoadModel(
    std::string bytes, std::optional<TFLGpuDelegateOptions> options,
    tflite::TensorMemory layout = tflite::TensorMemory::kShared);

// The file's bytes, or an error.
absl::StatusOr<std::string> ReadFile(const std::string& path);

// /work/shared/models/thirdparty/<name>.
std::string ThirdPartyPath(const std::string& name);
bool SharedDirPresent();

// The delegate options the kit uses, with `threads` threads.
TFLGpuDelegateOptions KitOptions(int threads);

// Deterministic values in [-1, 1].
std::vector<float> RandomValues(size_t count, unsigned seed);

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_TFLITE_DELEGATE_DELEGATE_TEST_UTIL_H_
