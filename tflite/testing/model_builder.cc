/*
 * Collects tensors, buffers and operators as plain records and serialises them into one TFLite
 * FlatBuffer. Adding a record returns its position, and operators, graph inputs and tensor buffers
 * refer to each other by these positions. Build writes tensors, operators and buffers in the order
 * they were added, so a position in memory is also the index in the file. Children are written
 * before the tables that point to them, as FlatBuffers requires. Build changes none of the
 * builder's state, so more records can be added and the file built again.
 */
#include "tflite/testing/model_builder.h"

#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include "flatbuffers/flatbuffers.h"
#include "tflite/float16.h"
#include "tflite/schema/schema_generated.h"

namespace tflite::testing {
namespace {

namespace fb = ::flatbuffers;
namespace sc = ::tflite::schema;

// Copies the values' memory as it stands, so the bytes have the host's byte order; three floats
// give 12 bytes. The empty case skips memcpy because data() may then be null.
template <typename T>
std::string BytesOf(const std::vector<T>& values) {
  std::string bytes(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The enumerator's number goes into the file unchanged, so Activation and Padding must keep the
// same numbering as the schema's enums.
int8_t Act(Activation a) { return static_cast<int8_t>(a); }
int8_t Pad(Padding p) { return static_cast<int8_t>(p); }

// Writes the options table that fits `code` and `params`; {NONE, 0} when
// there is none.
std::pair<sc::BuiltinOptions, fb::Offset<void>> WriteOptions(
    fb::FlatBufferBuilder& b, int32_t code, const OperatorParams& params) {
  using R = std::pair<sc::BuiltinOptions, fb::Offset<void>>;
  // The alternative held by the variant picks the table; `code` matters only where several
  // operators share one alternative. Union() drops the table's type from the offset, so the tag
  // returned beside it is all a reader has to interpret it by, and the two must match.
  if (const auto* p = std::get_if<Conv2DParams>(&params)) {
    return R{sc::BuiltinOptions_Conv2DOptions,
             sc::CreateConv2DOptions(b, Pad(p->padding), p->stride_w,
                                     p->stride_h, Act(p->activation),
                                     p->dilation_w, p->dilation_h)
                 .Union()};
  }
  if (const auto* p = std::get_if<DepthwiseConv2DParams>(&params)) {
    return R{sc::BuiltinOptions_DepthwiseConv2DOptions,
             sc::CreateDepthwiseConv2DOptions(b, Pad(p->padding), p->stride_w,
                                              p->stride_h, p->depth_multiplier,
                                              Act(p->activation), p->dilation_w,
                                              p->dilation_h)
                 .Union()};
  }
  if (const auto* p = std::get_if<TransposeConvParams>(&params)) {
    return R{sc::BuiltinOptions_TransposeConvOptions,
             sc::CreateTransposeConvOptions(b, Pad(p->padding), p->stride_w,
                                            p->stride_h, Act(p->activation))
                 .Union()};
  }
  if (const auto* p = std::get_if<Pool2DParams>(&params)) {
    return R{
        sc::BuiltinOptions_Pool2DOptions,
        sc::CreatePool2DOptions(b, Pad(p->padding), p->stride_w, p->stride_h,
                                p->filter_w, p->filter_h, Act(p->activation))
            .Union()};
  }
  if (const auto* p = std::get_if<FullyConnectedParams>(&params)) {
    return R{sc::BuiltinOptions_FullyConnectedOptions,
             sc::CreateFullyConnectedOptions(b, Act(p->activation), 0,
                                             p->keep_num_dims)
                 .Union()};
  }
  if (const auto* p = std::get_if<SoftmaxParams>(&params)) {
    return R{sc::BuiltinOptions_SoftmaxOptions,
             sc::CreateSoftmaxOptions(b, p->beta).Union()};
  }
  if (const auto* p = std::get_if<ConcatenationParams>(&params)) {
    return R{
        sc::BuiltinOptions_ConcatenationOptions,
        sc::CreateConcatenationOptions(b, p->axis, Act(p->activation)).Union()};
  }
  if (const auto* p = std::get_if<ArithmeticParams>(&params)) {
    // The four arithmetic operators share ArithmeticParams but have separate tables in the schema.
    // ADD takes the default branch, and so does any other code paired with these params.
    switch (code) {
      case BuiltinOperator_SUB:
        return R{sc::BuiltinOptions_SubOptions,
                 sc::CreateSubOptions(b, Act(p->activation)).Union()};
      case BuiltinOperator_MUL:
        return R{sc::BuiltinOptions_MulOptions,
                 sc::CreateMulOptions(b, Act(p->activation)).Union()};
      case BuiltinOperator_DIV:
        return R{sc::BuiltinOptions_DivOptions,
                 sc::CreateDivOptions(b, Act(p->activation)).Union()};
      default:
        return R{sc::BuiltinOptions_AddOptions,
                 sc::CreateAddOptions(b, Act(p->activation)).Union()};
    }
  }
  if (const auto* p = std::get_if<ReshapeParams>(&params)) {
    // The vector is an argument, so it is complete before the options table is started;
    // FlatBuffers does not allow a vector to be built inside an open table. An empty new_shape
    // still writes a vector, of length zero.
    return R{sc::BuiltinOptions_ReshapeOptions,
             sc::CreateReshapeOptions(b, b.CreateVector(p->new_shape)).Union()};
  }
  if (const auto* p = std::get_if<ResizeParams>(&params)) {
    // Both resize operators use ResizeParams; every code other than nearest neighbour gets the
    // bilinear table.
    if (code == BuiltinOperator_RESIZE_NEAREST_NEIGHBOR) {
      return R{sc::BuiltinOptions_ResizeNearestNeighborOptions,
               sc::CreateResizeNearestNeighborOptions(b, p->align_corners,
                                                      p->half_pixel_centers)
                   .Union()};
    }
    return R{sc::BuiltinOptions_ResizeBilinearOptions,
             sc::CreateResizeBilinearOptions(b, p->align_corners,
                                             p->half_pixel_centers)
                 .Union()};
  }
  if (const auto* p = std::get_if<ReducerParams>(&params)) {
    return R{sc::BuiltinOptions_ReducerOptions,
             sc::CreateReducerOptions(b, p->keep_dims).Union()};
  }
  if (const auto* p = std::get_if<SqueezeParams>(&params)) {
    return R{
        sc::BuiltinOptions_SqueezeOptions,
        sc::CreateSqueezeOptions(b, b.CreateVector(p->squeeze_dims)).Union()};
  }
  if (const auto* p = std::get_if<LeakyReluParams>(&params)) {
    return R{sc::BuiltinOptions_LeakyReluOptions,
             sc::CreateLeakyReluOptions(b, p->alpha).Union()};
  }
  // std::monostate matches none of the tests above and ends here. The offset 0 means "absent" to
  // FlatBuffers, so the operator gets no options field.
  return R{sc::BuiltinOptions_NONE, 0};
}

}  // namespace

// Takes index 0 for the empty buffer, so the first buffer added gets index 1 and a tensor left at
// the default `buffer` of 0 has no data.
ModelBuilder::ModelBuilder() { buffers_.push_back(BufferSpec{}); }

int ModelBuilder::AddTensorDescription(const TensorDescription& description) {
  tensors_.push_back(description);
  // The size is read after the push, so the first tensor gets index 0.
  return static_cast<int>(tensors_.size()) - 1;
}

// Leaves type and buffer at their defaults, which makes a FLOAT32 tensor without constant data.
int ModelBuilder::AddTensor(std::vector<int> shape, std::string name) {
  TensorDescription description;
  description.shape = std::move(shape);
  description.name = std::move(name);
  return AddTensorDescription(description);
}

// Inputs are listed in call order. A later SetInputs replaces the whole list, including what was
// appended here.
int ModelBuilder::AddInput(std::vector<int> shape, std::string name) {
  const int t = AddTensor(std::move(shape), std::move(name));
  inputs_.push_back(t);
  return t;
}

// Empty bytes still take up a new index, but Build then writes that buffer without a data vector.
int ModelBuilder::AddBuffer(std::string bytes) {
  BufferSpec buffer;
  buffer.bytes = std::move(bytes);
  buffers_.push_back(std::move(buffer));
  return static_cast<int>(buffers_.size()) - 1;
}

// Only the two numbers are stored and `bytes` stays empty, so Build writes the buffer table with
// no data in it. Placing the data at that offset is up to the caller.
int ModelBuilder::AddOffsetBuffer(uint64_t offset, uint64_t size) {
  BufferSpec buffer;
  buffer.offset = offset;
  buffer.size = size;
  buffers_.push_back(std::move(buffer));
  return static_cast<int>(buffers_.size()) - 1;
}

int ModelBuilder::AddConstant(std::vector<int> shape,
                              const std::vector<float>& values,
                              std::string name) {
  TensorDescription description;
  description.shape = std::move(shape);
  description.name = std::move(name);
  // The buffer comes first because the description needs its index. The shape is not compared with
  // the number of values: {2, 2} with three values gives a 12-byte buffer under a four-element
  // shape.
  description.buffer = AddBuffer(BytesOf(values));
  return AddTensorDescription(description);
}

int ModelBuilder::AddFloat16Constant(std::vector<int> shape,
                                     const std::vector<float>& values,
                                     std::string name) {
  std::vector<uint16_t> halves;
  halves.reserve(values.size());
  // Each value is converted on its own and takes two bytes in the buffer, half of what AddConstant
  // would use.
  for (float v : values) halves.push_back(FloatToHalf(v));
  TensorDescription description;
  description.shape = std::move(shape);
  description.type = TensorType::kFloat16;
  description.name = std::move(name);
  description.buffer = AddBuffer(BytesOf(halves));
  return AddTensorDescription(description);
}

int ModelBuilder::AddInt32Constant(std::vector<int> shape,
                                   const std::vector<int32_t>& values,
                                   std::string name) {
  TensorDescription description;
  description.shape = std::move(shape);
  description.type = TensorType::kInt32;
  description.name = std::move(name);
  description.buffer = AddBuffer(BytesOf(values));
  return AddTensorDescription(description);
}

int ModelBuilder::AddInt64Constant(std::vector<int> shape,
                                   const std::vector<int64_t>& values,
                                   std::string name) {
  TensorDescription description;
  description.shape = std::move(shape);
  description.type = TensorType::kInt64;
  description.name = std::move(name);
  description.buffer = AddBuffer(BytesOf(values));
  return AddTensorDescription(description);
}

int ModelBuilder::AddOperator(BuiltinOperator op, std::vector<int> inputs,
                              std::vector<int> outputs, OperatorParams params,
                              int version) {
  // The fields are set by position, so this list must follow the order of OpSpec's members. The
  // empty string and empty braces are the custom name and custom options, which a builtin operator
  // lacks; -1 means no opcode index override.
  ops_.push_back(OpSpec{op,
                        "",
                        version,
                        std::move(inputs),
                        std::move(outputs),
                        std::move(params),
                        {},
                        -1});
  return static_cast<int>(ops_.size()) - 1;
}

int ModelBuilder::AddCustomOperator(std::string name, std::vector<int> inputs,
                                    std::vector<int> outputs,
                                    std::vector<uint8_t> custom_options,
                                    int version) {
  // std::monostate keeps WriteOptions from adding a builtin table; the parameters travel as raw
  // bytes in custom_options instead. The name becomes part of the operator code's key, so two
  // custom operators share an entry only when both name and version agree.
  ops_.push_back(OpSpec{BuiltinOperator_CUSTOM, std::move(name), version,
                        std::move(inputs), std::move(outputs), std::monostate{},
                        std::move(custom_options), -1});
  return static_cast<int>(ops_.size()) - 1;
}

void ModelBuilder::SetOpcodeIndex(int op, uint32_t opcode_index) {
  // The operator must already have been added: at() throws std::out_of_range otherwise. The field
  // is an int64_t, so every uint32_t value fits and -1 stays free to mean "not set".
  ops_.at(op).opcode_index_override = opcode_index;
}

std::string ModelBuilder::Build() const {
  fb::FlatBufferBuilder b;

  // Operator codes, one per (code, custom name, version), in first-use order.
  std::map<std::tuple<int32_t, std::string, int>, uint32_t> code_index;
  std::vector<fb::Offset<sc::OperatorCode>> codes;
  std::vector<uint32_t> op_code_index;
  for (const OpSpec& op : ops_) {
    // The version is part of the key because it is stored in the operator code and not in the
    // operator. CONV_2D at versions 1 and 2 therefore makes two entries.
    const auto key = std::make_tuple(op.code, op.custom_name, op.version);
    auto it = code_index.find(key);
    if (it == code_index.end()) {
      // The older field is an int8, so codes from 127 up are written there as 127 and the real
      // code goes into the int32 field: 3 becomes 3 and 3, while 130 becomes 127 and 130. In
      // legacy mode the int32 field is 0, its default, so a code above 127 cannot be recovered
      // from the file.
      const int8_t small = static_cast<int8_t>(op.code < 127 ? op.code : 127);
      const int32_t large = legacy_opcodes_ ? 0 : op.code;
      codes.push_back(sc::CreateOperatorCode(
          b, small, op.custom_name.empty() ? 0 : b.CreateString(op.custom_name),
          op.version, large));
      // Runs after the push, so size() - 1 is the new entry's index.
      it = code_index.emplace(key, codes.size() - 1).first;
    }
    // Gains one element per operator, also for repeated codes, and so stays parallel to ops_.
    // CONV_2D, MUL, CONV_2D with equal versions give two codes and the indices 0, 1, 0.
    op_code_index.push_back(it->second);
  }

  std::vector<fb::Offset<sc::Tensor>> tensors;
  for (const TensorDescription& t : tensors_) {
    // An offset of 0 leaves the table out. With has_quantization set and all four vectors empty,
    // the table exists but its vectors are absent, which a reader can tell apart from no table.
    fb::Offset<sc::QuantizationParameters> quantization = 0;
    if (t.has_quantization) {
      const QuantizationSpec& q = t.quantization;
      quantization = sc::CreateQuantizationParameters(
          b, q.min.empty() ? 0 : b.CreateVector(q.min),
          q.max.empty() ? 0 : b.CreateVector(q.max),
          q.scale.empty() ? 0 : b.CreateVector(q.scale),
          q.zero_point.empty() ? 0 : b.CreateVector(q.zero_point), 0,
          q.quantized_dimension);
    }
    fb::Offset<sc::SparsityParameters> sparsity =
        t.has_sparsity ? sc::CreateSparsityParameters(b) : 0;
    // The shape vector is written even when empty, so a scalar has a shape of length zero and not
    // a missing one. The buffer index is copied without a range check.
    tensors.push_back(sc::CreateTensor(
        b, b.CreateVector(t.shape), static_cast<int8_t>(t.type), t.buffer,
        t.name.empty() ? 0 : b.CreateString(t.name), quantization, false,
        sparsity, 0, false, t.external_buffer));
  }

  std::vector<fb::Offset<sc::Operator>> operators;
  for (size_t i = 0; i < ops_.size(); ++i) {
    const OpSpec& op = ops_[i];
    // Must come before CreateOperator, since the options table has to be finished before the
    // operator's table is opened.
    auto [type, options] = WriteOptions(b, op.code, op.params);
    // An override changes only the index this operator stores. The entry made for its real code
    // above stays in the table.
    const uint32_t opcode =
        op.opcode_index_override >= 0
            ? static_cast<uint32_t>(op.opcode_index_override)
            : op_code_index[i];
    operators.push_back(sc::CreateOperator(
        b, opcode, b.CreateVector(op.inputs), b.CreateVector(op.outputs), type,
        options,
        op.custom_options.empty() ? 0 : b.CreateVector(op.custom_options)));
  }

  auto subgraph =
      sc::CreateSubGraph(b, b.CreateVector(tensors), b.CreateVector(inputs_),
                         b.CreateVector(outputs_), b.CreateVector(operators),
                         b.CreateString("main"));

  // Each buffer gets an entry, including the empty one at index 0; skipping any would shift the
  // indices that tensors hold.
  std::vector<fb::Offset<sc::Buffer>> buffers;
  for (const BufferSpec& buffer : buffers_) {
    fb::Offset<fb::Vector<uint8_t>> data = 0;
    if (!buffer.bytes.empty()) {
      // Applies to the vector created next, so nothing may be written in between. It aligns the
      // first data byte to 16 within the file, which lets a reader use the constants in place if
      // the file itself is loaded at an aligned address.
      b.ForceVectorAlignment(buffer.bytes.size(), sizeof(uint8_t), 16);
      data =
          b.CreateVector(reinterpret_cast<const uint8_t*>(buffer.bytes.data()),
                         buffer.bytes.size());
    }
    // Offset and size are passed for every buffer; for ordinary ones both are 0, the default, and
    // are left out of the table.
    buffers.push_back(sc::CreateBuffer(b, data, buffer.offset, buffer.size));
  }

  auto model = sc::CreateModel(
      b, model_version_, b.CreateVector(codes),
      b.CreateVector(std::vector<fb::Offset<sc::SubGraph>>{subgraph}),
      b.CreateString(description_), b.CreateVector(buffers));
  // Writes the root offset and must precede GetBufferPointer, which requires a finished buffer.
  sc::FinishModelBuffer(b, model);
  // Copies the bytes out because `b` frees its memory on return. The length is explicit since the
  // data contains zero bytes.
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()),
                     b.GetSize());
}

}  // namespace tflite::testing
