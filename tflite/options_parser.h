// Turns an operator's options in the file (BuiltinOptions tables, or the
// custom options of the GPU-only custom operators) into OperatorParams.
// Internal to the runtime; reads only verified models.
#ifndef VELMORA_TFLITE_OPTIONS_PARSER_H_
#define VELMORA_TFLITE_OPTIONS_PARSER_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "tflite/model_graph.h"
#include "tflite/schema/schema_generated.h"

namespace tflite {

// Options absent from the file (or stored under another table's tag) read as
// the format's defaults. Fails only for custom options that cannot be
// decoded.
absl::StatusOr<OperatorParams> ParseOperatorParams(
    const schema::Operator& op, int32_t code, const std::string& custom_name,
    absl::Span<const uint8_t> custom_options);

}  // namespace tflite

#endif  // VELMORA_TFLITE_OPTIONS_PARSER_H_
