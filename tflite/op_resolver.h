// Operator registrations and the resolvers that map a model's operator codes
// to them.
//
// A registration is a pair of plain functions. `prepare` runs once when the
// interpreter is built: it checks the operator's inputs, outputs and options
// (shapes, types, constant side data) and refuses anything its `invoke` could
// not compute correctly, so `invoke` may trust them. Only constant tensors
// carry data during `prepare`. A registration without `invoke` is a
// placeholder: a model using it is accepted, and the operator can only run
// inside a delegate; on the reference path Invoke fails naming it.
//
// Resolvers are filled once and then only read; reading from several threads
// is safe. An Interpreter keeps copies of the registrations it uses, so a
// resolver only has to outlive the InterpreterBuilder call.
#ifndef VELMORA_TFLITE_OP_RESOLVER_H_
#define VELMORA_TFLITE_OP_RESOLVER_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "tflite/builtin_ops.h"
#include "tflite/common.h"
#include "tflite/model_graph.h"

namespace tflite {

// What a kernel sees of one operator while it is prepared or invoked.
class OpContext {
 public:
  OpContext(const GraphOperator& op, TfLiteTensor* tensors)
      : op_(op), tensors_(tensors) {}

  const GraphOperator& op() const { return op_; }
  int num_inputs() const { return static_cast<int>(op_.inputs.size()); }
  int num_outputs() const { return static_cast<int>(op_.outputs.size()); }
  // Null when input `i` is absent (-1) or past the operator's input list.
  const TfLiteTensor* input(int i) const {
    if (i < 0 || i >= num_inputs() || op_.inputs[i] < 0) return nullptr;
    return &tensors_[op_.inputs[i]];
  }
  // Null past the operator's output list.
  TfLiteTensor* output(int i) const {
    if (i < 0 || i >= num_outputs()) return nullptr;
    return &tensors_[op_.outputs[i]];
  }

 private:
  const GraphOperator& op_;
  TfLiteTensor* tensors_;
};

}  // namespace tflite

struct TfLiteRegistration {
  absl::Status (*prepare)(const tflite::OpContext& context) = nullptr;
  // Null for a placeholder that only a delegate can run.
  absl::Status (*invoke)(const tflite::OpContext& context) = nullptr;
  // Filled in by the resolver.
  int32_t builtin_code = 0;
  const char* custom_name = nullptr;
  int version = 1;
};

namespace tflite {

class OpResolver {
 public:
  virtual ~OpResolver() = default;
  // Null when the operator at that version is unknown.
  virtual const TfLiteRegistration* FindOp(BuiltinOperator op,
                                           int version) const = 0;
  virtual const TfLiteRegistration* FindOp(const char* op,
                                           int version) const = 0;
};

class MutableOpResolver : public OpResolver {
 public:
  const TfLiteRegistration* FindOp(BuiltinOperator op,
                                   int version) const override;
  const TfLiteRegistration* FindOp(const char* op, int version) const override;

  // Registers `registration` (copied) for every version in
  // [min_version, max_version]; a later call for the same key replaces it.
  void AddBuiltin(BuiltinOperator op, const TfLiteRegistration* registration,
                  int min_version = 1, int max_version = 1);
  void AddCustom(const char* name, const TfLiteRegistration* registration,
                 int version = 1);
  void AddCustom(const char* name, const TfLiteRegistration* registration,
                 int min_version, int max_version);
  // Copies every registration of `other`, replacing same keys.
  void AddAll(const MutableOpResolver& other);

 private:
  std::map<std::pair<int32_t, int>, TfLiteRegistration> builtins_;
  // The key's string owns the name that custom_name points to.
  std::map<std::pair<std::string, int>, TfLiteRegistration> customs_;
};

}  // namespace tflite

#endif  // VELMORA_TFLITE_OP_RESOLVER_H_
