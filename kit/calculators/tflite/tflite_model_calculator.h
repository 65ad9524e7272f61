// TfLiteModelCalculator: turns a model file's bytes into a TfLite model.
//
// Ports: input side packet MODEL_BLOB (std::string, the file's bytes);
// output side packet MODEL holding a `tflite::FlatBufferModel` (read it with
// Get<tflite::FlatBufferModel>(), or Share<tflite::FlatBufferModel>() to keep
// it alive beyond the packet). No streams, no options.
//
// The model is built over the blob's own bytes, without copying them: the
// MODEL packet holds a reference to the MODEL_BLOB packet, so the bytes live
// exactly as long as the model. The runtime needs 4-byte aligned bytes;
// std::string's heap storage always is, and only for a blob whose data is
// not (never seen with the standard allocator) are the bytes copied once
// into aligned memory that the model owns.
//
// Empty bytes, or bytes that are not a valid TfLite model, fail the stage
// when it opens with "Failed to load TfLite model from blob."; the runtime's
// reason is written to the log at error level.
//
// The model is immutable and may be read from any thread.
#ifndef KIT_CALCULATORS_TFLITE_TFLITE_MODEL_CALCULATOR_H_
#define KIT_CALCULATORS_TFLITE_TFLITE_MODEL_CALCULATOR_H_

#include <cstddef>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/packet.h"
#include "tflite/model.h"

namespace kit {

class TfLiteModelCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

// A model over the bytes of `blob`, a packet holding a std::string, which
// the model keeps alive. Fails as the stage does.
absl::StatusOr<std::shared_ptr<const tflite::FlatBufferModel>>
BuildModelOverBlob(const Packet& blob);

// A model over [data, data + size), which `owner` keeps valid; the model
// holds `owner` until it is destroyed. Bytes that are not 4-byte aligned are
// first copied into aligned memory the model owns.
absl::StatusOr<std::shared_ptr<const tflite::FlatBufferModel>>
BuildModelOverBytes(const char* data, std::size_t size,
                    std::shared_ptr<const void> owner);

}  // namespace kit

#endif  // KIT_CALCULATORS_TFLITE_TFLITE_MODEL_CALCULATOR_H_
