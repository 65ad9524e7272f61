/*
 * Loads a model from bytes into a ready interpreter, on the reference path or with a delegate
 * applied, and moves float data in and out of it. Loading runs in a fixed order: verify the bytes,
 * build the interpreter, choose the tensor memory, apply the delegate, allocate tensors. The first
 * step to fail ends the load with its status. Seeded random values give tests repeatable inputs,
 * and the path helpers let them find shared model files.
 */
#include "tests/tflite_delegate/delegate_test_util.h"

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"

namespace velmora::testing {

// Members are destroyed only after this body has run, so the interpreter is reset by hand;
// otherwise it would outlive the delegate that modified it.
LoadedModel::~LoadedModel() {
  interpreter.reset();
  TFLGpuDelegateDelete(delegate);
}

void LoadedModel::SetInput(int i, const std::vector<float>& values) {
  TfLiteTensor* t = interpreter->input_tensor(i);
  // Copies the smaller of the two sizes, so a short vector leaves the tail of the tensor as it was
  // and a long one is cut off.
  std::memcpy(t->data.raw, values.data(),
              std::min(t->bytes, values.size() * sizeof(float)));
}

std::vector<float> LoadedModel::Output(int i) const {
  const TfLiteTensor* t = interpreter->output_tensor(i);
  const float* f = reinterpret_cast<const float*>(t->data.raw);
  return std::vector<float>(f, f + t->bytes / sizeof(float));
}

absl::StatusOr<std::unique_ptr<LoadedModel>> LoadModel(
    std::string bytes, std::optional<TFLGpuDelegateOptions> options,
    tflite::TensorMemory layout) {
  auto loaded = std::make_unique<LoadedModel>();
  // The bytes move into the object before the model is built over them, so the buffer lives at
  // least as long as the model.
  loaded->bytes = std::move(bytes);
  auto model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(
      loaded->bytes.data(), loaded->bytes.size());
  if (!model.ok()) return model.status();
  loaded->model = *std::move(model);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  tflite::AddGpuOnlyCustomOps(&resolver);
  auto interpreter =
      tflite::InterpreterBuilder(*loaded->model, resolver).Build();
  if (!interpreter.ok()) return interpreter.status();
  loaded->interpreter = *std::move(interpreter);
  if (absl::Status s = loaded->interpreter->SetTensorMemory(layout); !s.ok()) {
    return s;
  }
  if (options.has_value()) {
    // From here the object owns the delegate, so the early returns below release it through the
    // destructor.
    loaded->delegate = TFLGpuDelegateCreate(&*options);
    if (loaded->delegate == nullptr) {
      return absl::InternalError("TFLGpuDelegateCreate failed");
    }
    absl::Status s =
        loaded->interpreter->TryModifyGraphWithDelegate(loaded->delegate);
    if (!s.ok()) return s;
  }
  absl::Status s = loaded->interpreter->TryAllocateTensors();
  if (!s.ok()) return s;
  return loaded;
}

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return absl::NotFoundError(absl::StrCat("cannot open ", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ThirdPartyPath(const std::string& name) {
  return std::string(VELMORA_SHARED_DIR) + "/models/thirdparty/" + name;
}

bool SharedDirPresent() {
  // One known file stands for the whole directory; the other models are not checked.
  std::ifstream probe(ThirdPartyPath("add.bin"));
  return probe.good();
}

TFLGpuDelegateOptions KitOptions(int threads) {
  TFLGpuDelegateOptions o = TFLGpuDelegateOptionsDefault();
  o.allow_precision_loss = true;
  o.num_threads = threads;
  return o;
}

std::vector<float> RandomValues(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace velmora::testing
