/*
 * Builds a FlatBufferModel from a blob of bytes and ties the lifetime of those bytes to the model.
 * Open hands the side packet to BuildModelOverBlob, which shares the packet's string and passes
 * pointer, size and ownership to BuildModelOverBytes; there the bytes are verified and used in
 * place or through an aligned copy. Since Open does all the work, Process only ends the stage.
 */
#include "kit/calculators/tflite/tflite_model_calculator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "kit/framework/calculator_registry.h"
#include "platform/library_log.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kModelBlobTag[] = "MODEL_BLOB";
constexpr char kModelTag[] = "MODEL";
constexpr char kLoadFailed[] = "Failed to load TfLite model from blob.";

// What the runtime needs of the bytes, and what a copy gets.
constexpr std::uintptr_t kRequiredAlignment = 4;
constexpr std::size_t kCopyAlignment = 16;

// Memory from std::aligned_alloc must go back through std::free; the default delete of a
// shared_ptr would be undefined behaviour.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

absl::StatusOr<std::shared_ptr<const tflite::FlatBufferModel>>
BuildModelOverBytes(const char* data, std::size_t size,
                    std::shared_ptr<const void> owner) {
  std::shared_ptr<char> copy;
  if (size > 0 &&
      reinterpret_cast<std::uintptr_t>(data) % kRequiredAlignment != 0) {
    // std::aligned_alloc is given a multiple of the alignment, so the size is rounded up: 20 bytes
    // become (20 + 15) / 16 * 16 = 32. The model still sees only the first 20.
    const std::size_t rounded =
        (size + kCopyAlignment - 1) / kCopyAlignment * kCopyAlignment;
    char* aligned =
        static_cast<char*>(std::aligned_alloc(kCopyAlignment, rounded));
    if (aligned == nullptr) {
      return absl::ResourceExhaustedError(
          "no memory for an aligned copy of the model bytes");
    }
    std::memcpy(aligned, data, size);
    copy.reset(aligned, FreeDeleter());
    data = aligned;
    // The original bytes may vanish here, so this must stay after the memcpy and after data is
    // pointed at the copy.
    owner.reset();
  }
  // With size 0, data is not passed on, so it may be null.
  absl::StatusOr<std::unique_ptr<tflite::FlatBufferModel>> model =
      tflite::FlatBufferModel::VerifyAndBuildFromBuffer(size > 0 ? data : "",
                                                        size);
  if (!model.ok()) {
    VELMORA_LOG(ERROR) << "The TfLite model bytes were refused: "
                       << model.status().message();
    return absl::InvalidArgumentError(kLoadFailed);
  }
  // The deleter's captures hold the bytes. They are destroyed only after its body has deleted the
  // model, so the model never points at freed memory.
  return std::shared_ptr<const tflite::FlatBufferModel>(
      model->release(), [owner = std::move(owner), copy = std::move(copy)](
                            const tflite::FlatBufferModel* m) { delete m; });
}

absl::StatusOr<std::shared_ptr<const tflite::FlatBufferModel>>
BuildModelOverBlob(const Packet& blob) {
  VELMORA_ASSIGN_OR_RETURN(std::shared_ptr<const std::string> bytes,
                           blob.Share<std::string>());
  // Arguments are evaluated in no fixed order, so reading through bytes in the call below could
  // hit a pointer already moved from. The reference stays valid because the string itself does not
  // move.
  const std::string& s = *bytes;
  return BuildModelOverBytes(s.data(), s.size(), std::move(bytes));
}

absl::Status TfLiteModelCalculator::GetContract(CalculatorContract* cc) {
  if (!cc->InputSidePackets().HasTag(kModelBlobTag) ||
      !cc->OutputSidePackets().HasTag(kModelTag) ||
      cc->InputSidePackets().NumEntries() != 1 ||
      cc->OutputSidePackets().NumEntries() != 1 ||
      cc->Inputs().NumEntries() != 0 || cc->Outputs().NumEntries() != 0) {
    return absl::InvalidArgumentError(
        "TfLiteModelCalculator needs the input side packet MODEL_BLOB and the "
        "output side packet MODEL, and no other ports.");
  }
  cc->InputSidePackets().Tag(kModelBlobTag).Set<std::string>();
  cc->OutputSidePackets().Tag(kModelTag).Set<tflite::FlatBufferModel>();
  return absl::OkStatus();
}

absl::Status TfLiteModelCalculator::Open(CalculatorContext* cc) {
  VELMORA_ASSIGN_OR_RETURN(
      std::shared_ptr<const tflite::FlatBufferModel> model,
      BuildModelOverBlob(cc->InputSidePackets().Tag(kModelBlobTag)));
  cc->OutputSidePackets().Tag(kModelTag).Set(
      PacketFromShared<tflite::FlatBufferModel>(std::move(model)));
  return absl::OkStatus();
}

absl::Status TfLiteModelCalculator::Process(CalculatorContext* /*cc*/) {
  return StatusStop();
}

REGISTER_CALCULATOR(TfLiteModelCalculator);

}  // namespace kit
