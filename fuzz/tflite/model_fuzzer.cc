// Feeds arbitrary bytes to the model reader, and runs every model that
// passes verification and interpreter building on the reference kernels and
// then on the GPU delegate (small graphs only), so that any crash, hang or
// out-of-bounds access on hostile input shows up on either path. Seed it
// with the files in shared/models/thirdparty and the test models.
#include <cstdint>
#include <cstring>
#include <memory>

#include "tflite/custom_ops.h"
#include "tflite/delegates/gpu/metal_delegate.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader needs aligned bytes, as a file read into memory has.
  std::unique_ptr<char[]> bytes(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  absl::StatusOr<std::unique_ptr<tflite::FlatBufferModel>> model =
      tflite::FlatBufferModel::VerifyAndBuildFromBuffer(bytes.get(), size);
  if (!model.ok()) return 0;

  static const auto* resolver = [] {
    auto* r = new tflite::ops::builtin::BuiltinOpResolver;
    tflite::AddGpuOnlyCustomOps(r);
    return r;
  }();
  absl::StatusOr<std::unique_ptr<tflite::Interpreter>> interpreter =
      tflite::InterpreterBuilder(**model, *resolver).Build();
  if (!interpreter.ok()) return 0;
  size_t tensor_bytes = 0;
  for (size_t i = 0; i < (*interpreter)->tensors_size(); ++i) {
    tensor_bytes += (*interpreter)->tensor(static_cast<int>(i))->bytes;
  }
  if (tensor_bytes > (size_t{16} << 20)) return 0;
  if ((*interpreter)->TryAllocateTensors().ok()) {
    (*interpreter)->TryInvoke().IgnoreError();
  }

  // The delegate path over a fresh interpreter of the same model. One
  // thread: the pool would only slow the fuzzer down.
  static TfLiteDelegate* const delegate = [] {
    TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
    options.allow_precision_loss = true;
    options.num_threads = 1;
    return TFLGpuDelegateCreate(&options);
  }();
  if (delegate == nullptr) return 0;
  absl::StatusOr<std::unique_ptr<tflite::Interpreter>> delegated =
      tflite::InterpreterBuilder(**model, *resolver).Build();
  if (!delegated.ok()) return 0;
  if ((*delegated)->TryModifyGraphWithDelegate(delegate).ok() &&
      (*delegated)->TryAllocateTensors().ok()) {
    (*delegated)->TryInvoke().IgnoreError();
  }
  return 0;
}
