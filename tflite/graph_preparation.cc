/*
 * Turns the first subgraph of a loaded model into a PreparedGraph: tensors and operators in
 * runtime form, plus a registration for each operator. The steps run in a fixed order over two
 * arrays with the same tensor indices, the graph's own tensors and the file's view of them.
 * Reading comes first, then folding of DEQUANTIZE on constants, then the checks and conversions
 * that rely on the folding. The first problem found ends the work with an InvalidArgument status
 * that names the tensor or operator. Constants are either borrowed from the model's bytes or held
 * in storage owned by the result, so the model has to outlive the prepared graph.
 */
#include "tflite/graph_preparation.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "platform/status_macros.h"
#include "tflite/builtin_ops.h"
#include "tflite/file_format.h"
#include "tflite/kernels/dequantize.h"
#include "tflite/kernels/kernel_util.h"
#include "tflite/options_parser.h"
#include "tflite/schema/schema_generated.h"

namespace tflite {
namespace {

absl::Status Invalid(std::string message) {
  return absl::InvalidArgumentError(std::move(message));
}

// What the preparation keeps about each file tensor while it works.
struct FileTensor {
  // Points into the model's flatbuffer, so it is valid only while the model is loaded.
  const schema::Tensor* tensor = nullptr;
  file::BufferBytes bytes;  // constant data as stored in the file
  bool folded = false;      // made constant by a folded DEQUANTIZE
};

// Gives tensor 7 ("conv/weights") for a named tensor and tensor 7 for one without a name.
std::string TensorLabel(const GraphTensor& t, int index) {
  return t.name.empty() ? absl::StrCat("tensor ", index)
                        : absl::StrCat("tensor ", index, " (\"", t.name, "\")");
}

// Uses the operator's position in the file, not in graph().operators. With a folded DEQUANTIZE at
// 0 and a convolution at 1, the convolution ends up first in the graph but is still reported as
// operator 1.
std::string OpLabel(const GraphOperator& op) {
  return absl::StrCat("operator ", op.model_index, " (", op.display_name(),
                      ")");
}

// One-shot worker: it keeps references to the model and resolver, and Run() gives its result away,
// so an object serves a single call.
class Preparation {
 public:
  Preparation(const FlatBufferModel& model, const OpResolver& resolver)
      : model_(*model.GetModel()),
        file_(model.data()),
        subgraph_(*model_.subgraphs()->Get(0)),
        resolver_(resolver),
        out_(std::make_unique<PreparedGraph>()) {}

  // The order matters. Folding needs the operators and the constant flags. Type conversion has to
  // follow folding, since a quantised or half-float constant is acceptable only once the
  // DEQUANTIZE that read it has gone. The dataflow check comes last and sees the constants as they
  // finally stand.
  absl::StatusOr<std::unique_ptr<PreparedGraph>> Run() {
    ReadTensors();
    VELMORA_RETURN_IF_ERROR(ReadOperators());
    VELMORA_RETURN_IF_ERROR(FoldDequantize());
    VELMORA_RETURN_IF_ERROR(CheckGraphInputsAndOutputs());
    VELMORA_RETURN_IF_ERROR(ConvertUsedTensors());
    VELMORA_RETURN_IF_ERROR(CheckDataflow());
    // Left until the operator list is final: folding moves operators into a new vector, and a
    // short string moves its characters with it, which would leave an earlier c_str() pointer
    // dangling. Returning out_ moves only the pointer to the graph, so these names stay put.
    for (size_t i = 0; i < out_->registrations.size(); ++i) {
      out_->registrations[i].custom_name =
          out_->graph.operators[i].is_custom()
              ? out_->graph.operators[i].custom_name.c_str()
              : nullptr;
    }
    return std::move(out_);
  }

 private:
  ModelGraph& graph() { return out_->graph; }

  // Copies names and shapes, but leaves types and data pointers to ConvertTensor and FoldOne. A
  // tensor counts as constant exactly when its buffer holds bytes in the file; a missing shape
  // stays empty.
  void ReadTensors() {
    const uint32_t count =
        subgraph_.tensors() ? subgraph_.tensors()->size() : 0;
    files_.resize(count);
    graph().tensors.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const schema::Tensor* t = subgraph_.tensors()->Get(i);
      files_[i].tensor = t;
      files_[i].bytes = file::GetBufferBytes(model_, file_, t->buffer());
      GraphTensor& g = graph().tensors[i];
      g.name = t->name() ? t->name()->str() : std::string();
      if (t->shape()) g.shape.assign(t->shape()->begin(), t->shape()->end());
      g.is_constant = files_[i].bytes.present;
    }
    if (subgraph_.inputs()) {
      graph().inputs.assign(subgraph_.inputs()->begin(),
                            subgraph_.inputs()->end());
    }
    if (subgraph_.outputs()) {
      graph().outputs.assign(subgraph_.outputs()->begin(),
                             subgraph_.outputs()->end());
    }
  }

  // Appends to the operators and the registrations together, so index i means the same operator in
  // both. The resolver is asked about every operator in the file, including a DEQUANTIZE that is
  // folded away later, so a resolver without it fails here.
  absl::Status ReadOperators() {
    const uint32_t count =
        subgraph_.operators() ? subgraph_.operators()->size() : 0;
    for (uint32_t i = 0; i < count; ++i) {
      const schema::Operator& op = *subgraph_.operators()->Get(i);
      const schema::OperatorCode& code =
          *model_.operator_codes()->Get(op.opcode_index());
      GraphOperator g;
      g.model_index = static_cast<int>(i);
      g.builtin_code = file::EffectiveCode(code);
      g.version = code.version();
      if (g.is_custom()) {
        g.custom_name = code.custom_code() ? code.custom_code()->str() : "";
      }
      if (op.inputs())
        g.inputs.assign(op.inputs()->begin(), op.inputs()->end());
      if (op.outputs()) {
        g.outputs.assign(op.outputs()->begin(), op.outputs()->end());
      }
      // Inline options win. Otherwise the options are stored elsewhere in the file, at an offset
      // counted from its first byte; offsets 0 and 1 mean there are none.
      if (op.custom_options() && op.custom_options()->size() > 0) {
        g.custom_options = absl::MakeConstSpan(op.custom_options()->data(),
                                               op.custom_options()->size());
      } else if (op.large_custom_options_offset() > 1) {
        g.custom_options = absl::MakeConstSpan(
            reinterpret_cast<const uint8_t*>(file_) +
                op.large_custom_options_offset(),
            static_cast<size_t>(op.large_custom_options_size()));
      }
      const TfLiteRegistration* registration =
          g.is_custom()
              ? resolver_.FindOp(g.custom_name.c_str(), g.version)
              : resolver_.FindOp(static_cast<BuiltinOperator>(g.builtin_code),
                                 g.version);
      if (registration == nullptr) {
        return Invalid(absl::StrCat(
            "operator ", i, ": the model uses ",
            g.is_custom()
                ? absl::StrCat("the custom operator \"", g.custom_name, "\"")
                : absl::StrCat("the builtin operator ",
                               BuiltinOperatorName(g.builtin_code)),
            " version ", g.version, ", which the op resolver does not have"));
      }
      absl::StatusOr<OperatorParams> params = ParseOperatorParams(
          op, g.builtin_code, g.custom_name, g.custom_options);
      // Only the parser's message is kept; whatever its status code, the caller gets
      // InvalidArgument with the operator's label in front.
      if (!params.ok()) {
        return Invalid(
            absl::StrCat(OpLabel(g), ": ", params.status().message()));
      }
      g.params = *std::move(params);
      graph().operators.push_back(std::move(g));
      out_->registrations.push_back(*registration);
    }
    return absl::OkStatus();
  }

  // A DEQUANTIZE whose input is a constant becomes a constant output.
  absl::Status FoldDequantize() {
    // Both lists are rebuilt side by side so that they stay paired by index after operators drop
    // out.
    std::vector<GraphOperator> kept_ops;
    std::vector<TfLiteRegistration> kept_registrations;
    for (size_t i = 0; i < graph().operators.size(); ++i) {
      GraphOperator& op = graph().operators[i];
      const bool foldable = op.builtin_code == BuiltinOperator_DEQUANTIZE &&
                            op.inputs.size() == 1 && op.outputs.size() == 1 &&
                            op.inputs[0] >= 0 &&
                            graph().tensors[op.inputs[0]].is_constant;
      if (!foldable) {
        kept_ops.push_back(std::move(op));
        kept_registrations.push_back(out_->registrations[i]);
        continue;
      }
      VELMORA_RETURN_IF_ERROR(FoldOne(op));
    }
    graph().operators = std::move(kept_ops);
    out_->registrations = std::move(kept_registrations);
    return absl::OkStatus();
  }

  // Computes the operator's output now and turns the output tensor into a FLOAT32 constant, so its
  // readers need no change.
  absl::Status FoldOne(const GraphOperator& op) {
    const int in = op.inputs[0];
    const int out = op.outputs[0];
    GraphTensor& source = graph().tensors[in];
    GraphTensor& target = graph().tensors[out];
    const schema::Tensor& file_in = *files_[in].tensor;
    const std::string where = OpLabel(op);
    // The constant test also catches two DEQUANTIZE operators writing one tensor, because the
    // first fold has already marked it constant.
    if (target.is_constant || files_[out].tensor->type() != file::kFloat32) {
      return Invalid(absl::StrCat(where, ": its output ",
                                  TensorLabel(target, out),
                                  " must be a FLOAT32 activation"));
    }
    if (target.shape != source.shape) {
      return Invalid(absl::StrCat(where,
                                  ": its output shape differs from "
                                  "its input shape"));
    }
    // Stays unused for an input without affine quantisation, such as FLOAT16 weights; the kernel
    // then gets a null pointer instead.
    kernels::AffineQuantization q;
    if (file::IsAffineQuantized(file_in)) {
      const schema::QuantizationParameters& p = *file_in.quantization();
      q.scale.assign(p.scale()->begin(), p.scale()->end());
      // The verifier checks a vector's length field for alignment, not its
      // elements: 64-bit zero points may sit 4 bytes off their alignment in
      // a crafted file, so they are copied bytewise.
      const flatbuffers::Vector<int64_t>& zero_points = *p.zero_point();
      q.zero_point.resize(zero_points.size());
      std::memcpy(q.zero_point.data(), zero_points.Data(),
                  zero_points.size() * sizeof(int64_t));
      q.dimension = p.quantized_dimension();
    }
    // The buffer belongs to the result, since target.float_data will point into it. On a failed
    // conversion it is dropped together with the whole result.
    std::vector<float>& data =
        out_->float_storage.emplace_back(source.num_elements());
    absl::Status s = kernels::DequantizeToFloat(
        file_in.type(), files_[in].bytes.data, source.shape,
        file::IsAffineQuantized(file_in) ? &q : nullptr, data.data());
    if (!s.ok()) return Invalid(absl::StrCat(where, ": ", s.message()));
    target.is_constant = true;
    target.type = kTfLiteFloat32;
    target.float_data = data.data();
    // Tells ConvertUsedTensors to leave this tensor alone: the file holds no bytes for it, so
    // converting it as a constant would read absent data.
    files_[out].folded = true;
    return absl::OkStatus();
  }

  // Runs before type conversion, so a quantised first input gets this specific message and not the
  // general one about FLOAT32 tensors. An input that folding made constant is refused here too.
  absl::Status CheckGraphInputsAndOutputs() {
    if (!graph().inputs.empty() &&
        file::IsAffineQuantized(*files_[graph().inputs[0]].tensor)) {
      return Invalid(absl::StrCat(
          "the model's first input ",
          TensorLabel(graph().tensors[graph().inputs[0]], graph().inputs[0]),
          " is affine-quantised; only float inputs are supported"));
    }
    for (int t : graph().inputs) {
      if (graph().tensors[t].is_constant) {
        return Invalid(absl::StrCat("the graph input ",
                                    TensorLabel(graph().tensors[t], t),
                                    " is a constant"));
      }
    }
    for (int t : graph().outputs) {
      if (graph().tensors[t].shape.size() > 4) {
        return Invalid(absl::StrCat("the graph output ",
                                    TensorLabel(graph().tensors[t], t), " has ",
                                    graph().tensors[t].shape.size(),
                                    " dimensions; at most 4 are supported"));
      }
    }
    return absl::OkStatus();
  }

  // Types and constant data of every tensor that an operator or the graph
  // uses.
  absl::Status ConvertUsedTensors() {
    // Built from the operators left after folding, so an INT8 weight read only by a folded
    // DEQUANTIZE is unused and its type is never rejected.
    std::vector<bool> used(graph().tensors.size(), false);
    for (int t : graph().inputs) used[t] = true;
    for (int t : graph().outputs) used[t] = true;
    for (const GraphOperator& op : graph().operators) {
      for (int t : op.inputs) {
        // A negative index marks an optional input that was left out.
        if (t >= 0) used[t] = true;
      }
      for (int t : op.outputs) used[t] = true;
    }
    for (size_t i = 0; i < used.size(); ++i) {
      if (!used[i]) {
        // An unused tensor may have any type in the file; it is neutralised here and gets no data
        // pointer.
        graph().tensors[i].type = kTfLiteNoType;
        graph().tensors[i].is_constant = false;
        continue;
      }
      if (files_[i].folded) continue;
      VELMORA_RETURN_IF_ERROR(ConvertTensor(static_cast<int>(i)));
    }
    return absl::OkStatus();
  }

  // Activations must be FLOAT32 and non-empty, so a shape such as [1, 0, 8] is refused. Constants
  // may be empty and end up as FLOAT32 or INT32.
  absl::Status ConvertTensor(int index) {
    GraphTensor& g = graph().tensors[index];
    const int8_t type = files_[index].tensor->type();
    const file::BufferBytes& bytes = files_[index].bytes;
    const std::string label = TensorLabel(g, index);
    if (!g.is_constant) {
      if (type != file::kFloat32) {
        return Invalid(absl::StrCat(label, " has type ", file::TypeName(type),
                                    "; tensors between operators must be "
                                    "FLOAT32"));
      }
      if (g.num_elements() == 0) {
        return Invalid(absl::StrCat(label, " has no elements (shape ",
                                    kernels::ShapeString(g.shape), ")"));
      }
      g.type = kTfLiteFloat32;
      return absl::OkStatus();
    }
    const size_t count = g.num_elements();
    switch (type) {
      case file::kFloat32:
        g.type = kTfLiteFloat32;
        // Aligned floats are used in place, without a copy. The file does not guarantee alignment,
        // and reading floats through a misaligned pointer is undefined, so other data is copied
        // bytewise.
        if (reinterpret_cast<uintptr_t>(bytes.data) % alignof(float) == 0) {
          g.float_data = reinterpret_cast<const float*>(bytes.data);
        } else {
          std::vector<float>& copy = out_->float_storage.emplace_back(count);
          if (count > 0) std::memcpy(copy.data(), bytes.data, count * 4);
          g.float_data = copy.data();
        }
        return absl::OkStatus();
      case file::kInt32: {
        g.type = kTfLiteInt32;
        std::vector<int32_t>& copy = out_->int_storage.emplace_back(count);
        if (count > 0) std::memcpy(copy.data(), bytes.data, count * 4);
        g.int32_data = copy.data();
        return absl::OkStatus();
      }
      case file::kInt64: {
        // Narrowed so that kernels meet a single integer type. A value of -1 passes, while
        // 2147483648 is refused, not wrapped.
        g.type = kTfLiteInt32;
        std::vector<int32_t>& copy = out_->int_storage.emplace_back(count);
        for (size_t i = 0; i < count; ++i) {
          int64_t v;
          // Copied bytewise because the element may not be 8-byte aligned in the file.
          std::memcpy(&v, bytes.data + i * 8, 8);
          if (v < std::numeric_limits<int32_t>::min() ||
              v > std::numeric_limits<int32_t>::max()) {
            return Invalid(absl::StrCat(label, " holds the INT64 value ", v,
                                        ", which does not fit in int32"));
          }
          copy[i] = static_cast<int32_t>(v);
        }
        g.int32_data = copy.data();
        return absl::OkStatus();
      }
      default:
        return Invalid(absl::StrCat(
            label, " is a constant of type ", file::TypeName(type),
            "; constants must be FLOAT32, INT32 or INT64 (or FLOAT16 and "
            "quantised weights behind DEQUANTIZE)"));
    }
  }

  // Each activation is written once, by one operator, before it is read.
  absl::Status CheckDataflow() {
    // One pass in file order, with no sorting: if operator 0 reads tensor 3 and operator 1 writes
    // it, the model is refused. Graph inputs count as written from the start.
    std::vector<bool> written(graph().tensors.size(), false);
    for (int t : graph().inputs) written[t] = true;
    for (const GraphOperator& op : graph().operators) {
      for (int t : op.inputs) {
        // The sign test comes first because it guards the two lookups after it.
        if (t < 0 || graph().tensors[t].is_constant || written[t]) continue;
        return Invalid(absl::StrCat(OpLabel(op), " reads ",
                                    TensorLabel(graph().tensors[t], t),
                                    " before any operator writes it"));
      }
      for (int t : op.outputs) {
        const GraphTensor& g = graph().tensors[t];
        if (g.is_constant) {
          return Invalid(absl::StrCat(OpLabel(op), " writes the constant ",
                                      TensorLabel(g, t)));
        }
        // Also catches an operator that lists the same output twice.
        if (written[t]) {
          return Invalid(absl::StrCat(
              OpLabel(op), " writes ", TensorLabel(g, t),
              ", which a graph input or an earlier operator already holds"));
        }
        written[t] = true;
      }
    }
    for (int t : graph().outputs) {
      // A constant is a valid graph output, for example one produced by a folded DEQUANTIZE.
      if (!written[t] && !graph().tensors[t].is_constant) {
        return Invalid(absl::StrCat("the graph output ",
                                    TensorLabel(graph().tensors[t], t),
                                    " is never written"));
      }
    }
    return absl::OkStatus();
  }

  // Declaration order is initialisation order: subgraph_ is read through model_, so model_ must
  // stay above it.
  const schema::Model& model_;
  const char* file_;
  const schema::SubGraph& subgraph_;
  const OpResolver& resolver_;
  std::unique_ptr<PreparedGraph> out_;
  std::vector<FileTensor> files_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<PreparedGraph>> PrepareGraph(
    const FlatBufferModel& model, const OpResolver& resolver) {
  return Preparation(model, resolver).Run();
}

}  // namespace tflite
