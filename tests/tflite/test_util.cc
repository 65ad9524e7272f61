/*
 * Loads model bytes and turns them into interpreters that run on the reference kernels. A test
 * usually passes the result of ReadFile, or bytes built in memory, to LoadModel and hands the
 * resulting model to BuildReferenceInterpreter. Missing folders and unreadable files come back as
 * empty strings, while model and interpreter errors come back as a status.
 */
#include "tests/tflite/test_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"

namespace tflite::testing {

std::string ThirdPartyDir() {
  const std::string dir =
      std::string(VELMORA_SHARED_DIR) + "/models/thirdparty";
  return std::filesystem::is_directory(dir) ? dir : std::string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

absl::StatusOr<LoadedModel> LoadModel(std::string bytes) {
  LoadedModel loaded;
  // The string object moves to the heap before the model is built over it, so its data pointer
  // stays the same when the LoadedModel is moved.
  loaded.bytes = std::make_shared<std::string>(std::move(bytes));
  absl::StatusOr<std::unique_ptr<FlatBufferModel>> model =
      FlatBufferModel::VerifyAndBuildFromBuffer(loaded.bytes->data(),
                                                loaded.bytes->size());
  if (!model.ok()) return model.status();
  loaded.model = *std::move(model);
  return loaded;
}

absl::StatusOr<std::unique_ptr<Interpreter>> BuildReferenceInterpreter(
    const FlatBufferModel& model) {
  ops::builtin::BuiltinOpResolver resolver;
  AddGpuOnlyCustomOps(&resolver);
  return InterpreterBuilder(model, resolver).Build();
}

}  // namespace tflite::testing
