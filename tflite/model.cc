/*
 * Turns a TFLite file, given as memory or as a path, into a FlatBufferModel, and refuses it unless
 * every check passes. All the ways of building one go through VerifyModel, which tests the raw
 * bytes, lets the FlatBuffers verifier check the structure, and then has CheckSubgraph test what
 * the verifier can't know: indices, tensor sizes, quantisation and data kept outside the
 * FlatBuffer. Nothing is parsed into a copy, so the model points into the bytes it was built from
 * and those must outlive it. The VerifyAndBuild functions return a status, while the Build
 * functions wrap them, send the error to a reporter and return null.
 */
#include "tflite/model.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "flatbuffers/flatbuffers.h"
#include "platform/file_reader.h"
#include "platform/status_macros.h"
#include "tflite/file_format.h"
#include "tflite/schema/schema_generated.h"

namespace tflite {
namespace {

// Limits that keep hostile files from costing unbounded time or memory.
constexpr size_t kMinFileSize = 8;
constexpr size_t kMaxFileSize = (size_t{1} << 31) - 1;
// The depth limit bounds the verifier's recursion. The table limit bounds its total work, since
// many offsets may lead to the same table and a small file could otherwise take very long to walk.
constexpr uint32_t kMaxVerifierDepth = 64;
constexpr uint32_t kMaxVerifierTables = 1'000'000;
// Applied twice: to each tensor alone in CheckedElementCount, and to the sum of a subgraph's
// tensors without constant data in CheckSubgraph.
constexpr uint64_t kMaxTensorMemory = uint64_t{1} << 30;  // per subgraph

absl::Status Invalid(std::string message) {
  return absl::InvalidArgumentError(std::move(message));
}

// Element count of a shape, or an error for negative dimensions or counts
// whose byte size would pass kMaxTensorMemory.
absl::StatusOr<uint64_t> CheckedElementCount(
    const flatbuffers::Vector<int32_t>* shape, size_t element_size,
    const std::string& where) {
  // Starting from 1 gives a tensor with no shape, or an empty one, a single element, as for a
  // scalar.
  uint64_t count = 1;
  if (shape == nullptr) return count;
  for (int32_t d : *shape) {
    if (d < 0) {
      return Invalid(
          absl::StrCat(where, " has a negative dimension (", d, ")"));
    }
    // The limit is tested after each dimension, so [1048576, 1048576, 0] is refused at its second
    // dimension even though it holds no elements. An element size of 0 counts as 1 here, which
    // keeps the element count bounded for types without a fixed size.
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count) ||
        count * std::max<size_t>(element_size, 1) > kMaxTensorMemory) {
      return Invalid(absl::StrCat(where, " is larger than 1 GiB"));
    }
  }
  return count;
}

// Dereferences the quantisation table and its scales without testing them, so it depends on
// IsAffineQuantized being true only when both are present.
absl::Status CheckQuantization(const schema::Tensor& tensor,
                               const std::string& where) {
  if (!file::IsAffineQuantized(tensor)) return absl::OkStatus();
  const schema::QuantizationParameters& q = *tensor.quantization();
  const uint32_t scales = q.scale()->size();
  if (q.zero_point() == nullptr || q.zero_point()->size() != scales) {
    return Invalid(absl::StrCat(
        where, " has ", scales,
        " quantisation scales but a different number of zero points"));
  }
  // A single scale covers the whole tensor, and its quantized_dimension is ignored. Several scales
  // are per slice: weights of shape [32, 3, 3, 16] with 32 scales must name dimension 0. The range
  // test comes first because Get must not be called with a dimension outside the shape; it also
  // covers a missing shape, whose rank is 0.
  if (scales > 1) {
    const int rank =
        tensor.shape() ? static_cast<int>(tensor.shape()->size()) : 0;
    const int dim = q.quantized_dimension();
    if (dim < 0 || dim >= rank ||
        static_cast<uint32_t>(tensor.shape()->Get(dim)) != scales) {
      return Invalid(absl::StrCat(where, " has ", scales,
                                  " quantisation scales that do not match "
                                  "its quantised dimension ",
                                  dim));
    }
  }
  return absl::OkStatus();
}

// A missing list passes as an empty one. Index -1 marks an optional tensor that was left out,
// which the callers allow for operator inputs alone.
absl::Status CheckTensorIndices(const flatbuffers::Vector<int32_t>* indices,
                                uint32_t tensor_count, bool allow_absent,
                                const std::string& where) {
  if (indices == nullptr) return absl::OkStatus();
  for (int32_t index : *indices) {
    if (index == -1 && allow_absent) continue;
    if (index < 0 || static_cast<uint32_t>(index) >= tensor_count) {
      return Invalid(absl::StrCat(where, " refers to tensor ", index,
                                  ", but the subgraph has ", tensor_count,
                                  " tensors"));
    }
  }
  return absl::OkStatus();
}

// Needs the file size as well as the model, because tensor data and custom options may be given as
// offsets from the start of the file, which the FlatBuffers verifier doesn't follow.
absl::Status CheckSubgraph(const schema::Model& model, size_t file_size,
                           const schema::SubGraph& subgraph, int sg) {
  const std::string prefix = absl::StrCat("subgraph ", sg, ": ");
  const uint32_t buffer_count = model.buffers() ? model.buffers()->size() : 0;
  const uint32_t tensor_count =
      subgraph.tensors() ? subgraph.tensors()->size() : 0;
  uint64_t activation_bytes = 0;
  for (uint32_t t = 0; t < tensor_count; ++t) {
    const schema::Tensor& tensor = *subgraph.tensors()->Get(t);
    const std::string where = absl::StrCat(prefix, "tensor ", t);
    const size_t element_size = file::ElementSize(tensor.type());
    VELMORA_ASSIGN_OR_RETURN(
        uint64_t count,
        CheckedElementCount(tensor.shape(), element_size, where));
    if (tensor.sparsity() != nullptr) {
      return Invalid(absl::StrCat(where, " is sparse, which is not supported"));
    }
    if (tensor.external_buffer() != 0) {
      return Invalid(absl::StrCat(
          where,
          " keeps its data in an external file, which is not supported"));
    }
    // Buffer 0 stands for no data, so it needs no entry in the buffer list. Other indices must be
    // checked here, before the lookup below uses them.
    if (tensor.buffer() != 0 && tensor.buffer() >= buffer_count) {
      return Invalid(absl::StrCat(where, " refers to buffer ", tensor.buffer(),
                                  ", but the model has ", buffer_count,
                                  " buffers"));
    }
    VELMORA_RETURN_IF_ERROR(CheckQuantization(tensor, where));
    const schema::Buffer* buffer =
        tensor.buffer() != 0 ? model.buffers()->Get(tensor.buffer()) : nullptr;
    // Constant data is either inline in the FlatBuffer or at a file offset; offsets 0 and 1 both
    // count as not set. A buffer with neither leaves the tensor without constant data, to be
    // counted as memory needed at run time.
    const bool has_data =
        buffer != nullptr && ((buffer->data() && buffer->data()->size() > 0) ||
                              buffer->offset() > 1);
    if (has_data) {
      // Without an element size the length of the data can't be compared with the shape, so such
      // constants are refused. The same types pass when they carry no data.
      if (element_size == 0) {
        return Invalid(absl::StrCat(where, " is a constant of type ",
                                    file::TypeName(tensor.type()),
                                    ", which is not supported"));
      }
      uint64_t length;
      if (buffer->data() && buffer->data()->size() > 0) {
        length = buffer->data()->size();
      } else {
        uint64_t end;
        length = buffer->size();
        // The end is computed with an overflow check because a plain sum could wrap: an offset of
        // 2^64 - 4 with a length of 8 would end at 4 and seem to lie inside the file.
        if (__builtin_add_overflow(buffer->offset(), length, &end) ||
            end > file_size) {
          return Invalid(absl::StrCat(where, ": its buffer ", tensor.buffer(),
                                      " lies outside the file (offset ",
                                      buffer->offset(), ", size ", length,
                                      ", file size ", file_size, ")"));
        }
      }
      // The match must be exact: a float32 tensor of shape [2, 3] needs 24 bytes, and both 20 and
      // 28 are refused. Code that reads as many elements as the shape says therefore stays within
      // the buffer.
      if (length != count * element_size) {
        return Invalid(absl::StrCat(where, " needs ", count * element_size,
                                    " bytes of data, but its buffer ",
                                    tensor.buffer(), " holds ", length));
      }
    } else {
      // The sum can't wrap, since each tensor has already been held to 1 GiB and the total is
      // tested after every addition.
      activation_bytes += count * element_size;
      if (activation_bytes > kMaxTensorMemory) {
        return Invalid(
            absl::StrCat(prefix, "its tensors need more than 1 GiB"));
      }
    }
  }
  VELMORA_RETURN_IF_ERROR(CheckTensorIndices(
      subgraph.inputs(), tensor_count, false, prefix + "the graph input"));
  VELMORA_RETURN_IF_ERROR(CheckTensorIndices(
      subgraph.outputs(), tensor_count, false, prefix + "the graph output"));
  const uint32_t code_count =
      model.operator_codes() ? model.operator_codes()->size() : 0;
  const uint32_t op_count =
      subgraph.operators() ? subgraph.operators()->size() : 0;
  for (uint32_t o = 0; o < op_count; ++o) {
    const schema::Operator& op = *subgraph.operators()->Get(o);
    const std::string where = absl::StrCat(prefix, "operator ", o);
    // The operator's code is found by this index in the model-wide table, not in one of the
    // subgraph's own.
    if (op.opcode_index() >= code_count) {
      return Invalid(absl::StrCat(where, " uses operator code ",
                                  op.opcode_index(), ", but the model has ",
                                  code_count));
    }
    VELMORA_RETURN_IF_ERROR(
        CheckTensorIndices(op.inputs(), tensor_count, true, where + " input"));
    VELMORA_RETURN_IF_ERROR(CheckTensorIndices(op.outputs(), tensor_count,
                                               false, where + " output"));
    // Large custom options also lie outside the FlatBuffer, so they get the same overflow and
    // file-end tests as external tensor data.
    if (op.large_custom_options_offset() > 1) {
      uint64_t end;
      if (__builtin_add_overflow(op.large_custom_options_offset(),
                                 op.large_custom_options_size(), &end) ||
          end > file_size) {
        return Invalid(
            absl::StrCat(where, ": its custom options lie outside the file"));
      }
    }
  }
  return absl::OkStatus();
}

// The order of the checks matters. The identifier sits in bytes 4 to 7, so the size is tested
// before it is read, and the structure is verified before any accessor follows an offset. The
// pointer returned points into data and is valid only as long as data is.
absl::StatusOr<const schema::Model*> VerifyModel(const char* data,
                                                 size_t size) {
  if (data == nullptr) return Invalid("no model data");
  if (size < kMinFileSize) {
    return Invalid(absl::StrCat("the model is ", size,
                                " bytes long, too short for a TFLite file"));
  }
  if (size > kMaxFileSize) {
    return Invalid("the model is 2 GiB or larger, which is not supported");
  }
  if (reinterpret_cast<uintptr_t>(data) % 4 != 0) {
    // FlatBuffers reads scalars in place; they must be aligned.
    return Invalid("the model data is not 4-byte aligned");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (!flatbuffers::BufferHasIdentifier(bytes, schema::ModelIdentifier())) {
    return Invalid("the data is not a TFLite model (no \"TFL3\" identifier)");
  }
  flatbuffers::Verifier verifier(bytes, size, kMaxVerifierDepth,
                                 kMaxVerifierTables);
  if (!schema::VerifyModelBuffer(verifier)) {
    return Invalid(
        "the model is damaged: its FlatBuffer structure does not verify");
  }
  const schema::Model* model = schema::GetModel(bytes);
  if (model->version() != 3) {
    return Invalid(absl::StrCat("the model has schema version ",
                                model->version(), "; only version 3 is read"));
  }
  if (model->subgraphs() == nullptr || model->subgraphs()->size() == 0) {
    return Invalid("the model has no subgraph");
  }
  // One bad subgraph refuses the whole model, including subgraphs that might never be run.
  for (uint32_t sg = 0; sg < model->subgraphs()->size(); ++sg) {
    VELMORA_RETURN_IF_ERROR(
        CheckSubgraph(*model, size, *model->subgraphs()->Get(sg), sg));
  }
  return model;
}

}  // namespace

// owned is null when the caller keeps the bytes; otherwise it holds the block that data and model
// point into, and frees it together with this object.
FlatBufferModel::FlatBufferModel(const char* data, size_t size,
                                 const schema::Model* model,
                                 ErrorReporter* reporter,
                                 std::unique_ptr<char[]> owned)
    : data_(data),
      size_(size),
      model_(model),
      reporter_(reporter),
      owned_(std::move(owned)) {}

FlatBufferModel::~FlatBufferModel() = default;

// The bytes are not copied: the caller must keep them in place and unchanged for as long as the
// model is used.
absl::StatusOr<std::unique_ptr<FlatBufferModel>>
FlatBufferModel::VerifyAndBuildFromBuffer(const char* data, size_t size) {
  VELMORA_ASSIGN_OR_RETURN(const schema::Model* model, VerifyModel(data, size));
  return std::unique_ptr<FlatBufferModel>(
      new FlatBufferModel(data, size, model, DefaultErrorReporter(), nullptr));
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromBuffer(
    const char* data, size_t size, ErrorReporter* reporter) {
  // Replaced before anything can fail, so the error path and the finished model both have a
  // reporter.
  if (reporter == nullptr) reporter = DefaultErrorReporter();
  absl::StatusOr<std::unique_ptr<FlatBufferModel>> model =
      VerifyAndBuildFromBuffer(data, size);
  if (!model.ok()) {
    ReportStatus(reporter, model.status());
    return nullptr;
  }
  (*model)->reporter_ = reporter;
  return *std::move(model);
}

absl::StatusOr<std::unique_ptr<FlatBufferModel>>
FlatBufferModel::VerifyAndBuildFromFile(const std::string& path) {
  velmora::ReadFileOptions read;
  read.what = "model file";
  // The same limit that VerifyModel applies, given to the reader so that an oversized file can be
  // refused before it is loaded.
  read.max_bytes = kMaxFileSize;
  std::unique_ptr<char[]> owned;
  size_t size = 0;
  // operator new[] aligns to 16 bytes on this platform.
  VELMORA_RETURN_IF_ERROR(velmora::ReadRegularFileInto(
      path, read,
      [&owned](size_t bytes) {
        // The reader asks for its destination through this callback, and ownership stays with the
        // local variable, so an early return on a failed read frees the block.
        owned.reset(new char[bytes > 0 ? bytes : 1]);
        return owned.get();
      },
      &size));
  absl::StatusOr<const schema::Model*> model = VerifyModel(owned.get(), size);
  if (!model.ok()) {
    // VerifyModel sees only bytes, so the path is put in front of its message here.
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": ", model.status().message()));
  }
  // Taken before the call because function arguments have no fixed order of evaluation: owned
  // could be moved from before owned.get() ran, which would then give null. Moving the owner
  // leaves the heap block where it is, so the verified model pointer stays valid.
  const char* data = owned.get();
  return std::unique_ptr<FlatBufferModel>(new FlatBufferModel(
      data, size, *model, DefaultErrorReporter(), std::move(owned)));
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromFile(
    const char* path, ErrorReporter* reporter) {
  if (reporter == nullptr) reporter = DefaultErrorReporter();
  // Building a std::string from a null pointer is undefined, so a null path becomes an empty one
  // and takes the ordinary error route.
  absl::StatusOr<std::unique_ptr<FlatBufferModel>> model =
      VerifyAndBuildFromFile(path ? path : "");
  if (!model.ok()) {
    ReportStatus(reporter, model.status());
    return nullptr;
  }
  (*model)->reporter_ = reporter;
  return *std::move(model);
}

// The description is optional in the file; a missing one reads the same as an empty one.
std::string FlatBufferModel::description() const {
  return model_->description() ? model_->description()->str() : std::string();
}

}  // namespace tflite
