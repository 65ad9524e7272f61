// Helpers of the model runtime tests: locating the shared third-party
// models, loading a model with its bytes kept alive, and building an
// interpreter on the reference kernels (with the GPU-only custom operators
// registered as placeholders).
#ifndef VELMORA_TESTS_TFLITE_TEST_UTIL_H_
#define VELMORA_TESTS_TFLITE_TEST_UTIL_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "tflite/interpreter.h"
#include "tflite/model.h"

namespace tflite::testing {

// VELMORA_SHARED_DIR + "/models/thirdparty", or "" when that folder is
// absent.
std::string ThirdPartyDir();

// A model together with the bytes it is built over (16-byte aligned).
struct LoadedModel {
  std::shared_ptr<std::string> bytes;
  std::unique_ptr<FlatBufferModel> model;
};

// Reads a file into memory; empty on failure.
std::string ReadFile(const std::string& path);

absl::StatusOr<LoadedModel> LoadModel(std::string bytes);

// The builtin resolver plus the three GPU-only custom operators.
absl::StatusOr<std::unique_ptr<Interpreter>> BuildReferenceInterpreter(
    const FlatBufferModel& model);

}  // namespace tflite::testing

#endif  // VELMORA_TESTS_TFLITE_TEST_UTIL_H_
