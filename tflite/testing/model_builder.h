// Writes TFLite model files for tests and benchmarks: tensors with shapes and
// constant data, operators with options, custom operators, graph inputs and
// outputs, in one subgraph. The bytes follow the real file format, so the
// reader treats them like any converted model.
//
// The builder writes what it is told, unchecked: indices, sizes and versions
// may be made wrong on purpose to produce damaged files. Fields equal to
// the format's defaults are left out, as converters do.
//
// Not thread-safe; each builder is used by one thread.
#ifndef VELMORA_TFLITE_TESTING_MODEL_BUILDER_H_
#define VELMORA_TFLITE_TESTING_MODEL_BUILDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tflite/builtin_ops.h"
#include "tflite/model_graph.h"

namespace tflite::testing {

// The file's TensorType codes.
enum class TensorType : int8_t {
  kFloat32 = 0,
  kFloat16 = 1,
  kInt32 = 2,
  kUInt8 = 3,
  kInt64 = 4,
  kString = 5,
  kBool = 6,
  kInt16 = 7,
  kInt8 = 9,
};

struct QuantizationSpec {
  std::vector<float> min;
  std::vector<float> max;
  std::vector<float> scale;
  std::vector<int64_t> zero_point;
  int quantized_dimension = 0;
};

// Everything about one tensor, for damaged or unusual files.
struct TensorDescription {
  std::vector<int> shape;
  TensorType type = TensorType::kFloat32;
  uint32_t buffer = 0;  // index into the builder's buffers; 0 = no data
  std::string name;
  bool has_quantization = false;  // writes a (possibly empty) table
  QuantizationSpec quantization;
  bool has_sparsity = false;  // writes an empty sparsity table
  uint32_t external_buffer = 0;
};

class ModelBuilder {
 public:
  ModelBuilder();

  // A FLOAT32 activation tensor; returns its index.
  int AddTensor(std::vector<int> shape, std::string name = "");
  // AddTensor, also appended to the graph inputs.
  int AddInput(std::vector<int> shape, std::string name = "");
  // Constants: FLOAT32, FLOAT16 (values rounded to IEEE half), INT32, INT64.
  int AddConstant(std::vector<int> shape, const std::vector<float>& values,
                  std::string name = "");
  int AddFloat16Constant(std::vector<int> shape,
                         const std::vector<float>& values,
                         std::string name = "");
  int AddInt32Constant(std::vector<int> shape,
                       const std::vector<int32_t>& values,
                       std::string name = "");
  int AddInt64Constant(std::vector<int> shape,
                       const std::vector<int64_t>& values,
                       std::string name = "");
  int AddTensorDescription(const TensorDescription& description);

  // Buffers: index 0 is the empty sentinel. Returns the new index.
  int AddBuffer(std::string bytes);
  // A buffer whose data lies outside the FlatBuffer at an absolute offset.
  int AddOffsetBuffer(uint64_t offset, uint64_t size);

  // Operators, in execution order; returns the operator's index. The params
  // alternative must fit the operator (Conv2DParams for CONV_2D,
  // ArithmeticParams for ADD/SUB/MUL/DIV, ...); std::monostate writes no
  // options table.
  int AddOperator(BuiltinOperator op, std::vector<int> inputs,
                  std::vector<int> outputs, OperatorParams params = {},
                  int version = 1);
  int AddCustomOperator(std::string name, std::vector<int> inputs,
                        std::vector<int> outputs,
                        std::vector<uint8_t> custom_options = {},
                        int version = 1);
  // Overrides the operator's opcode index (for damaged files).
  void SetOpcodeIndex(int op, uint32_t opcode_index);

  void SetInputs(std::vector<int> tensors) { inputs_ = std::move(tensors); }
  void SetOutputs(std::vector<int> tensors) { outputs_ = std::move(tensors); }
  void AddOutput(int tensor) { outputs_.push_back(tensor); }

  // File-level settings.
  void set_model_version(uint32_t version) { model_version_ = version; }
  // Writes operator codes the old way: only the int8 code field.
  void set_legacy_opcodes(bool legacy) { legacy_opcodes_ = legacy; }
  void set_description(std::string text) { description_ = std::move(text); }

  // The finished file.
  std::string Build() const;

 private:
  struct OpSpec {
    int32_t code;
    std::string custom_name;
    int version;
    std::vector<int> inputs;
    std::vector<int> outputs;
    OperatorParams params;
    std::vector<uint8_t> custom_options;
    int64_t opcode_index_override = -1;
  };
  struct BufferSpec {
    std::string bytes;
    uint64_t offset = 0;
    uint64_t size = 0;
  };

  std::vector<TensorDescription> tensors_;
  std::vector<BufferSpec> buffers_;
  std::vector<OpSpec> ops_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
  uint32_t model_version_ = 3;
  bool legacy_opcodes_ = false;
  std::string description_ = "Velmora test model";
};

}  // namespace tflite::testing

#endif  // VELMORA_TFLITE_TESTING_MODEL_BUILDER_H_
