#include "tflite/delegates/gpu/xnnpack_kernel.h"

#include <xnnpack.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "platform/status_macros.h"
#include "tflite/custom_ops.h"
#include "tflite/delegates/gpu/aligned_buffer.h"
#include "tflite/delegates/gpu/argmax_pooling.h"
#include "tflite/delegates/gpu/cpu_ops.h"
#include "tflite/delegates/gpu/custom_op_loops.h"
#include "tflite/delegates/gpu/op_chain.h"
#include "tflite/delegates/gpu/xnnpack_node.h"

namespace tflite::gpu {
namespace {

bool IsCustom(const GraphOperator& op, const char* name) {
  return op.is_custom() && op.custom_name == name;
}

// A piece of memory a step exchanges with others: a graph tensor (float32),
// or the XNNPACK window offsets of an indices tensor.
struct Key {
  int tensor;
  // False for float32 contents, true for uint32_t window offsets. One indices tensor can have both
  // forms at once, in separate memory.
  bool raw;
  bool operator<(const Key& o) const {
    return std::tie(tensor, raw) < std::tie(o.tensor, o.raw);
  }
};

enum class Path {
  kXnnpack,
  kCpuKernel,
  kCpuArgmaxPool,
  kCpuUnpool,
  kCpuTransposeConv
};

struct PlannedOp {
  int index = 0;  // into ModelGraph::operators
  Path path = Path::kXnnpack;
  NodeDefinition define;         // kXnnpack
  PoolWindow window;             // argmax pooling, on either path
  TransposeConvShape transpose;  // kCpuTransposeConv
  std::shared_ptr<CpuOp> cpu;    // kCpuKernel
  // Non-constant inputs and all outputs, in operator order. PlanOp sets raw by position, so the
  // order matters.
  std::vector<Key> reads, writes;
};

// One step of the kernel: an XNNPACK runtime over `ops`, the plain loop of
// ops[0], a chain of our kernels over `ops` (op_chain.h), or the
// translation of `tensor`'s window offsets into indices.
struct StepPlan {
  enum Kind { kRuntime, kLoop, kChain, kFlatIndices } kind;
  // Points into Build's ops vector, which must not grow once the steps are being planned.
  std::vector<const PlannedOp*> ops;
  int tensor;
  PoolWindow window;
};

struct RuntimeDeleter {
  void operator()(xnn_runtime_t r) const { xnn_delete_runtime(r); }
};
struct SubgraphDeleter {
  void operator()(xnn_subgraph_t s) const { xnn_delete_subgraph(s); }
};

absl::Status XnnCheck(xnn_status status, const char* what) {
  if (status == xnn_status_success) return absl::OkStatus();
  return absl::InternalError(absl::StrCat("XNNPACK ", what, " failed (status ",
                                          static_cast<int>(status), ")"));
}

// How XNNPACK or the kernel's loops run one operator of the run.
absl::StatusOr<PlannedOp> PlanOp(const ModelGraph& graph, int index,
                                 const std::map<int, PoolWindow>& raw_windows,
                                 KernelIsa isa) {
  const GraphOperator& op = graph.operators[index];
  PlannedOp p;
  p.index = index;
  for (int t : op.inputs) {
    if (t >= 0 && !graph.tensors[t].is_constant) p.reads.push_back({t, false});
  }
  for (int t : op.outputs) p.writes.push_back({t, false});

  if (std::unique_ptr<CpuOp> cpu = PlanCpuOp(graph, op, isa)) {
    p.path = Path::kCpuKernel;
    p.cpu = std::move(cpu);
    return p;
  }
  if (IsCustom(op, kMaxPoolingWithArgmax2D)) {
    VELMORA_ASSIGN_OR_RETURN(auto window, ArgmaxPoolWindow(graph, op));
    p.window = window;
    auto define = PlanXnnpackNode(graph, op);
    if (define.ok()) {
      p.define = *std::move(define);
      p.writes[1].raw = true;
    } else {
      p.path = Path::kCpuArgmaxPool;
    }
    return p;
  }
  if (IsCustom(op, kMaxUnpooling2D)) {
    // XNNPACK unpools only window offsets made by its own argmax pooling
    // over the same windows; flat indices from anywhere else are scattered
    // by the plain loop.
    const auto it = raw_windows.find(op.inputs.size() > 1 ? op.inputs[1] : -1);
    auto window = UnpoolWindow(graph, op);
    if (it != raw_windows.end() && window.ok() && *window == it->second) {
      auto define = PlanXnnpackNode(graph, op);
      if (define.ok()) {
        p.define = *std::move(define);
        p.reads[1].raw = true;
        return p;
      }
    }
    p.path = Path::kCpuUnpool;
    return p;
  }
  auto define = PlanXnnpackNode(graph, op);
  if (define.ok()) {
    p.define = *std::move(define);
    return p;
  }
  if (IsCustom(op, kConvolution2DTransposeBias)) {
    VELMORA_ASSIGN_OR_RETURN(auto shape, TransposeConvBiasShape(graph, op));
    p.path = Path::kCpuTransposeConv;
    p.transpose = shape;
    return p;
  }
  return define.status();
}

// Folds each ADD that is the only reader of a 1x1 convolution's result into
// that convolution, when the ADD's other operand is ready by then (the
// convolution then writes the ADD's result). The convolution's own result
// must not leave the run.
void FuseResidualAdds(const ModelGraph& graph, const NodeSubset& subset,
                      std::vector<PlannedOp>& ops) {
  const std::set<int> leaving(subset.output_tensors.begin(),
                              subset.output_tensors.end());
  std::map<int, size_t> writer;  // tensor -> position in `ops`
  for (size_t i = 0; i < ops.size(); ++i) {
    for (const Key& k : ops[i].writes) writer[k.tensor] = i;
  }
  std::vector<bool> fused(ops.size(), false);
  for (size_t i = 0; i < ops.size(); ++i) {
    PlannedOp& conv = ops[i];
    if (fused[i] || conv.path != Path::kCpuKernel ||
        !conv.cpu->CanFuseResidual()) {
      continue;
    }
    const int t = conv.cpu->output();
    if (leaving.count(t) != 0) continue;
    std::vector<size_t> readers;
    for (size_t j = 0; j < ops.size(); ++j) {
      for (const Key& k : ops[j].reads) {
        if (k.tensor == t) readers.push_back(j);
      }
    }
    if (readers.size() != 1 || fused[readers[0]]) continue;
    const PlannedOp& add = ops[readers[0]];
    const GraphOperator& op = graph.operators[add.index];
    const auto* params = std::get_if<ArithmeticParams>(&op.params);
    float min, max;
    if (op.builtin_code != BuiltinOperator_ADD || add.path != Path::kXnnpack ||
        params == nullptr || !ClampRange(params->activation, &min, &max) ||
        op.inputs.size() != 2 || op.outputs.size() != 1) {
      continue;
    }
    const int other = op.inputs[0] == t ? op.inputs[1] : op.inputs[0];
    if (other == t || graph.tensors[other].is_constant ||
        graph.tensors[other].shape != graph.tensors[t].shape ||
        graph.tensors[op.outputs[0]].shape != graph.tensors[t].shape) {
      continue;
    }
    const auto w = writer.find(other);
    if (w != writer.end() && w->second >= i) continue;
    conv.cpu->FuseResidual(other, op.outputs[0], min, max);
    conv.reads.push_back({other, false});
    conv.writes = {{op.outputs[0], false}};
    writer[op.outputs[0]] = i;
    fused[readers[0]] = true;
  }
  std::vector<PlannedOp> kept;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (!fused[i]) kept.push_back(std::move(ops[i]));
  }
  ops = std::move(kept);
}

class XnnpackKernel : public DelegateKernel {
 public:
  XnnpackKernel(const ModelGraph& graph, const KernelOptions& options)
      : graph_(graph), options_(options) {}

  absl::Status Build(const NodeSubset& subset);
  absl::Status Prepare(TfLiteContext* context) override;
  absl::Status Invoke(TfLiteContext* context) override;

 private:
  struct External {
    uint32_t id;
    Key key;
  };
  struct Step {
    // An XNNPACK runtime with the memory it exchanges, or a plain loop.
    std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime;
    std::vector<External> externals;
    std::function<void()> loop;
    std::set<Key> reads, writes;
  };
  class StepValues;

  void PlanOwnMemory(const std::set<Key>& bound);
  absl::Status BuildRuntime(const std::vector<const PlannedOp*>& ops,
                            const std::set<Key>& external, Step& step);
  void AddLoop(const PlannedOp& op, Step& step);
  void AddChain(const std::vector<const PlannedOp*>& ops, Step& step);
  WorkerPool* Workers() const {
    return options_.pools != nullptr ? options_.pools->Workers() : nullptr;
  }
  void AddFlatIndices(int tensor, const PoolWindow& window, Step& step);
  float* Float(int tensor) {
    return static_cast<float*>(memory_.at({tensor, false}));
  }
  uint32_t* Raw(int tensor) {
    return static_cast<uint32_t*>(memory_.at({tensor, true}));
  }
  const std::vector<int>& Shape(int tensor) const {
    return graph_.tensors[tensor].shape;
  }

  const ModelGraph& graph_;
  const KernelOptions options_;
  std::set<int> interpreter_tensors_;  // the run's inputs and outputs
  // Memory the kernel keeps itself: slots, each shared by keys whose steps
  // do not overlap, so that a result is written where an earlier one that
  // is no longer needed was, memory likely still in the caches.
  std::vector<AlignedBuffer> slots_;
  std::map<Key, size_t> own_;  // key -> slot
  std::vector<AlignedBuffer> weights_;
  // Declared after own_ and weights_ so that the runtimes are destroyed before the buffers they
  // point to.
  std::vector<Step> steps_;
  std::map<Key, void*> memory_;  // bound by Prepare
};

// Defines the XNNPACK values of one step as its nodes ask for them.
class XnnpackKernel::StepValues : public ValueSource {
 public:
  StepValues(XnnpackKernel& kernel, xnn_subgraph_t subgraph,
             const std::set<Key>& produced, const std::set<Key>& external,
             std::vector<External>& externals)
      : kernel_(kernel),
        subgraph_(subgraph),
        produced_(produced),
        external_(external),
        externals_(externals) {}

  absl::StatusOr<uint32_t> Tensor(int index) override {
    if (kernel_.graph_.tensors[index].is_constant) {
      return Constant(index, /*kept=*/true);
    }
    return Activation({index, false});
  }

  // For data XNNPACK packs into its own storage while the runtime is created, so this copy can be
  // dropped afterwards unless Tensor asks for the same constant too.
  absl::StatusOr<uint32_t> PackedWeights(int index) override {
    if (!kernel_.graph_.tensors[index].is_constant) {
      return absl::InvalidArgumentError(
          absl::StrCat("tensor ", index, " is not a constant"));
    }
    return Constant(index, /*kept=*/false);
  }

  absl::StatusOr<uint32_t> Static(std::vector<size_t> dims,
                                  std::vector<float> data) override {
    return Define(dims, data, /*kept=*/true);
  }

  absl::StatusOr<uint32_t> PackedStatic(std::vector<size_t> dims,
                                        std::vector<float> data) override {
    return Define(dims, data, /*kept=*/false);
  }

  // Once the runtime exists: the static data it still reads goes to the
  // kernel; the packed weights' copies are freed, after being overwritten
  // with NaN so that a runtime still reading one would show it in every
  // result.
  void KeepStaticData() {
    // XNNPACK was given the buffers' addresses in Define, so moving an AlignedBuffer must not
    // relocate its data.
    for (auto& [id, buffer] : statics_) {
      if (kept_.count(id) != 0) {
        kernel_.weights_.push_back(std::move(buffer));
        continue;
      }
      float* f = static_cast<float*>(buffer.data());
      std::fill(f, f + buffer.size() / sizeof(float),
                std::numeric_limits<float>::quiet_NaN());
    }
    statics_.clear();
  }

  absl::StatusOr<uint32_t> Internal(std::vector<size_t> dims) override {
    uint32_t id;
    VELMORA_RETURN_IF_ERROR(
        XnnCheck(xnn_define_tensor_value(subgraph_, xnn_datatype_fp32,
                                         dims.size(), dims.data(), nullptr,
                                         XNN_INVALID_VALUE_ID, 0, &id),
                 "internal value"));
    return id;
  }

  // Offsets are 4 bytes wide like floats, so the fp32 value that Activation defines has the right
  // size for them.
  absl::StatusOr<uint32_t> RawIndices(int index) override {
    return Activation({index, true});
  }

 private:
  absl::StatusOr<uint32_t> Constant(int index, bool kept) {
    auto it = constants_.find(index);
    if (it != constants_.end()) {
      // One value serves repeated uses. A tensor first taken as packed weights and then as an
      // ordinary operand becomes kept here; in the reverse order it already is, so the longer
      // lifetime wins.
      if (kept) kept_.insert(it->second);
      return it->second;
    }
    const GraphTensor& t = kernel_.graph_.tensors[index];
    if (t.float_data == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("tensor ", index, " is not a float constant"));
    }
    auto id =
        Define(XnnpackDims(t.shape),
               std::vector<float>(t.floats().begin(), t.floats().end()), kept);
    if (id.ok()) constants_[index] = *id;
    return id;
  }

  // Copied so that XNNPACK reads aligned memory with slack, whatever the
  // alignment of the model bytes.
  absl::StatusOr<uint32_t> Define(const std::vector<size_t>& dims,
                                  const std::vector<float>& data, bool kept) {
    AlignedBuffer buffer(data.size() * sizeof(float));
    std::memcpy(buffer.data(), data.data(), data.size() * sizeof(float));
    uint32_t id;
    VELMORA_RETURN_IF_ERROR(XnnCheck(
        xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, dims.size(),
                                dims.data(), buffer.data(),
                                XNN_INVALID_VALUE_ID, 0, &id),
        "static value"));
    statics_.emplace(id, std::move(buffer));
    if (kept) kept_.insert(id);
    return id;
  }

  absl::StatusOr<uint32_t> Activation(Key key) {
    auto it = activations_.find(key);
    if (it != activations_.end()) return it->second;
    const std::vector<size_t> dims = XnnpackDims(kernel_.Shape(key.tensor));
    uint32_t id;
    if (external_.count(key) != 0) {
      const uint32_t external_id = static_cast<uint32_t>(externals_.size());
      const uint32_t flags = produced_.count(key) != 0
                                 ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT
                                 : XNN_VALUE_FLAG_EXTERNAL_INPUT;
      VELMORA_RETURN_IF_ERROR(
          XnnCheck(xnn_define_tensor_value(subgraph_, xnn_datatype_fp32,
                                           dims.size(), dims.data(), nullptr,
                                           external_id, flags, &id),
                   "external value"));
      externals_.push_back({external_id, key});
    } else {
      VELMORA_ASSIGN_OR_RETURN(auto internal, Internal(dims));
      id = internal;
    }
    activations_[key] = id;
    return id;
  }

  XnnpackKernel& kernel_;
  xnn_subgraph_t subgraph_;
  const std::set<Key>& produced_;
  const std::set<Key>& external_;
  std::vector<External>& externals_;
  std::map<int, uint32_t> constants_;
  std::map<Key, uint32_t> activations_;
  std::map<uint32_t, AlignedBuffer> statics_;
  std::set<uint32_t> kept_;  // static values the runtime reads when it runs
};

absl::Status XnnpackKernel::Build(const NodeSubset& subset) {
  interpreter_tensors_.insert(subset.input_tensors.begin(),
                              subset.input_tensors.end());
  interpreter_tensors_.insert(subset.output_tensors.begin(),
                              subset.output_tensors.end());

  // 1. How each operator runs.
  std::vector<PlannedOp> ops;
  std::map<int, PoolWindow> raw_windows;  // indices made by XNNPACK
  for (int index : subset.operators) {
    VELMORA_ASSIGN_OR_RETURN(auto planned,
                             PlanOp(graph_, index, raw_windows, options_.isa));
    const GraphOperator& op = graph_.operators[index];
    if (planned.path == Path::kXnnpack &&
        IsCustom(op, kMaxPoolingWithArgmax2D)) {
      raw_windows[op.outputs[1]] = planned.window;
    }
    ops.push_back(std::move(planned));
  }
  FuseResidualAdds(graph_, subset, ops);

  // 2. Indices XNNPACK made that something reads as flat indices.
  std::set<int> flat_needed;
  for (const auto& [tensor, window] : raw_windows) {
    bool needed = interpreter_tensors_.count(tensor) != 0;
    for (const PlannedOp& p : ops) {
      for (const Key& k : p.reads) needed |= (k.tensor == tensor && !k.raw);
    }
    if (needed) flat_needed.insert(tensor);
  }

  // 3. Steps: runs of XNNPACK operators, broken by plain loops and by the
  // translation of window offsets into flat indices.
  std::vector<StepPlan> plans;
  auto runtime_step = [&]() -> StepPlan& {
    if (plans.empty() || plans.back().kind != StepPlan::kRuntime) {
      plans.push_back({StepPlan::kRuntime, {}, -1, {}});
    }
    return plans.back();
  };
  // Consecutive operators of our kernels run as one chain when there are
  // threads to share them; a chain of one is that operator's own loop.
  const bool chains = options_.chains && options_.pools != nullptr &&
                      options_.pools->threads() > 1;
  for (const PlannedOp& p : ops) {
    if (p.path == Path::kCpuKernel && chains) {
      if (plans.empty() || plans.back().kind != StepPlan::kChain) {
        plans.push_back({StepPlan::kChain, {}, -1, {}});
      }
      plans.back().ops.push_back(&p);
      continue;
    }
    if (p.path != Path::kXnnpack) {
      plans.push_back({StepPlan::kLoop, {&p}, -1, {}});
      continue;
    }
    runtime_step().ops.push_back(&p);
    const GraphOperator& op = graph_.operators[p.index];
    if (IsCustom(op, kMaxPoolingWithArgmax2D) &&
        flat_needed.count(op.outputs[1]) != 0) {
      plans.push_back({StepPlan::kFlatIndices, {}, op.outputs[1], p.window});
    }
  }

  for (StepPlan& plan : plans) {
    if (plan.kind == StepPlan::kChain && plan.ops.size() == 1) {
      plan.kind = StepPlan::kLoop;
    }
  }

  steps_.resize(plans.size());
  for (size_t s = 0; s < plans.size(); ++s) {
    if (plans[s].kind == StepPlan::kFlatIndices) {
      steps_[s].reads.insert({plans[s].tensor, true});
      steps_[s].writes.insert({plans[s].tensor, false});
    }
    for (const PlannedOp* p : plans[s].ops) {
      steps_[s].reads.insert(p->reads.begin(), p->reads.end());
      steps_[s].writes.insert(p->writes.begin(), p->writes.end());
    }
  }

  // 4. Memory that crosses steps or leaves the run. Inside one runtime,
  // everything else stays XNNPACK's own.
  std::set<Key> bound;
  for (size_t s = 0; s < steps_.size(); ++s) {
    const bool runtime = plans[s].kind == StepPlan::kRuntime;
    for (const Key& k : steps_[s].reads) {
      if (!runtime || steps_[s].writes.count(k) == 0) bound.insert(k);
    }
    for (const Key& k : steps_[s].writes) {
      bool outside =
          !runtime || (!k.raw && interpreter_tensors_.count(k.tensor) != 0);
      for (size_t later = s + 1; later < steps_.size() && !outside; ++later) {
        outside = steps_[later].reads.count(k) != 0;
      }
      if (outside) bound.insert(k);
    }
    // XNNPACK gives an internal value that no node reads no memory, yet the
    // node that writes it still runs and aborts the process at setup. So an
    // output no node of the runtime reads (a dead result in a damaged or
    // careless model, the unused half of argmax pooling) gets memory of its
    // own.
    if (runtime) {
      for (const Key& k : steps_[s].writes) {
        if (steps_[s].reads.count(k) == 0) bound.insert(k);
      }
    }
  }
  PlanOwnMemory(bound);

  // 5. The steps themselves.
  for (size_t s = 0; s < plans.size(); ++s) {
    switch (plans[s].kind) {
      case StepPlan::kFlatIndices:
        AddFlatIndices(plans[s].tensor, plans[s].window, steps_[s]);
        break;
      case StepPlan::kLoop:
        AddLoop(*plans[s].ops[0], steps_[s]);
        break;
      case StepPlan::kChain:
        AddChain(plans[s].ops, steps_[s]);
        break;
      case StepPlan::kRuntime: {
        std::set<Key> external;
        for (const Key& k : steps_[s].reads) {
          if (bound.count(k) != 0) external.insert(k);
        }
        for (const Key& k : steps_[s].writes) {
          if (bound.count(k) != 0) external.insert(k);
        }
        VELMORA_RETURN_IF_ERROR(
            BuildRuntime(plans[s].ops, external, steps_[s]));
        break;
      }
    }
  }
  return absl::OkStatus();
}

// Each key lives from the first step that touches it to the last; keys
// whose lives do not overlap share a slot. Greedy in order of first use:
// the smallest free slot that is large enough, else the largest free one
// (grown), else a new one.
void XnnpackKernel::PlanOwnMemory(const std::set<Key>& bound) {
  struct Life {
    size_t first, last, bytes;
    Key key;
  };
  std::map<Key, Life> lives;
  for (size_t s = 0; s < steps_.size(); ++s) {
    for (const std::set<Key>* keys : {&steps_[s].reads, &steps_[s].writes}) {
      for (const Key& k : *keys) {
        if (bound.count(k) == 0 ||
            (!k.raw && interpreter_tensors_.count(k.tensor) != 0)) {
          continue;
        }
        auto [it, fresh] = lives.try_emplace(
            k, Life{s, s, graph_.tensors[k.tensor].num_elements() * 4, k});
        if (!fresh) it->second.last = s;
      }
    }
  }
  std::vector<Life> order;
  for (const auto& [key, life] : lives) order.push_back(life);
  std::stable_sort(
      order.begin(), order.end(),
      [](const Life& a, const Life& b) { return a.first < b.first; });
  std::vector<size_t> slot_bytes, slot_busy_until;
  for (const Life& life : order) {
    size_t best = slot_bytes.size();
    for (size_t i = 0; i < slot_bytes.size(); ++i) {
      if (slot_busy_until[i] >= life.first) continue;
      if (best == slot_bytes.size()) {
        best = i;
        continue;
      }
      const bool fits = slot_bytes[i] >= life.bytes;
      const bool best_fits = slot_bytes[best] >= life.bytes;
      if ((fits && (!best_fits || slot_bytes[i] < slot_bytes[best])) ||
          (!fits && !best_fits && slot_bytes[i] > slot_bytes[best])) {
        best = i;
      }
    }
    if (best == slot_bytes.size()) {
      slot_bytes.push_back(0);
      slot_busy_until.push_back(0);
    }
    slot_bytes[best] = std::max(slot_bytes[best], life.bytes);
    slot_busy_until[best] = life.last;
    own_[life.key] = best;
  }
  for (size_t bytes : slot_bytes) slots_.emplace_back(bytes);
}

absl::Status XnnpackKernel::BuildRuntime(
    const std::vector<const PlannedOp*>& ops, const std::set<Key>& external,
    Step& step) {
  xnn_subgraph_t raw = nullptr;
  VELMORA_RETURN_IF_ERROR(XnnCheck(
      xnn_create_subgraph(static_cast<uint32_t>(external.size()), 0, &raw),
      "subgraph creation"));
  std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(raw);
  StepValues values(*this, subgraph.get(), step.writes, external,
                    step.externals);
  for (const PlannedOp* p : ops) {
    if (absl::Status s = p->define(subgraph.get(), values); !s.ok()) {
      return absl::Status(
          s.code(), absl::StrCat(graph_.operators[p->index].display_name(),
                                 " (operator ", p->index, "): ", s.message()));
    }
  }
  // XNNPACK's pool waits for every one of its threads at each operator, so
  // on shared cores it stalls for as long as any of them is kept off its
  // core. Where our kernels take the convolutions, the operators left to
  // XNNPACK are light (additions, resizes, activations) and run on the
  // calling thread; a runtime that still holds heavy ones keeps the pool.
  bool heavy = options_.isa == KernelIsa::kNone;
  for (const PlannedOp* p : ops) {
    switch (graph_.operators[p->index].builtin_code) {
      case BuiltinOperator_CONV_2D:
      case BuiltinOperator_DEPTHWISE_CONV_2D:
      case BuiltinOperator_TRANSPOSE_CONV:
      case BuiltinOperator_FULLY_CONNECTED:
        heavy = true;
        break;
      default:
        heavy |= graph_.operators[p->index].is_custom();
    }
  }
  xnn_runtime_t runtime = nullptr;
  VELMORA_RETURN_IF_ERROR(
      XnnCheck(xnn_create_runtime_v2(subgraph.get(),
                                     heavy && options_.pools != nullptr
                                         ? options_.pools->Xnnpack()
                                         : nullptr,
                                     options_.runtime_flags, &runtime),
               "runtime creation"));
  step.runtime.reset(runtime);
  values.KeepStaticData();
  return absl::OkStatus();
}

void XnnpackKernel::AddLoop(const PlannedOp& p, Step& step) {
  const GraphOperator& op = graph_.operators[p.index];
  switch (p.path) {
    case Path::kCpuKernel: {
      std::shared_ptr<const CpuOp> cpu = p.cpu;
      WorkerPool* pool = Workers();
      step.loop = [cpu, pool, this] {
        const float* in[2] = {nullptr, nullptr};
        for (size_t i = 0; i < cpu->inputs().size(); ++i) {
          in[i] = Float(cpu->inputs()[i]);
        }
        cpu->Run(in, Float(cpu->output()), pool);
      };
      return;
    }
    case Path::kCpuArgmaxPool: {
      const int x = op.inputs[0], values = op.outputs[0];
      const int indices = op.outputs[1];
      const int batch = Shape(x)[0], channels = Shape(x)[3];
      const PoolWindow window = p.window;
      step.loop = [=, this] {
        ArgmaxPool(window, batch, channels, Float(x), Float(values),
                   Float(indices));
      };
      return;
    }
    case Path::kCpuUnpool: {
      const int values = op.inputs[0], indices = op.inputs[1];
      const int y = op.outputs[0];
      const int batch = Shape(y)[0];
      const int64_t image = graph_.tensors[y].num_elements() / batch;
      const int64_t count = graph_.tensors[values].num_elements() / batch;
      step.loop = [=, this] {
        Unpool(batch, image, count, Float(values), Float(indices), Float(y));
      };
      return;
    }
    case Path::kCpuTransposeConv: {
      const int x = op.inputs[0], y = op.outputs[0];
      const float* weights = graph_.tensors[op.inputs[1]].float_data;
      const float* bias = graph_.tensors[op.inputs[2]].float_data;
      const TransposeConvShape shape = p.transpose;
      step.loop = [=, this] {
        TransposeConvBias(shape, Float(x), weights, bias, Float(y));
      };
      return;
    }
    case Path::kXnnpack:
      return;
  }
}

void XnnpackKernel::AddChain(const std::vector<const PlannedOp*>& ops,
                             Step& step) {
  WorkerPool* pool = Workers();
  std::vector<std::shared_ptr<const CpuOp>> cpu;
  for (const PlannedOp* p : ops) cpu.push_back(p->cpu);
  auto chain = std::make_shared<OpChain>(std::move(cpu), pool->threads());
  step.loop = [chain, pool, this] {
    chain->Run([this](int t) { return Float(t); }, pool);
  };
}

// Source and result are the same tensor under two keys, so Raw and Float return different buffers.
void XnnpackKernel::AddFlatIndices(int tensor, const PoolWindow& window,
                                   Step& step) {
  const int batch = Shape(tensor)[0], channels = Shape(tensor)[3];
  step.loop = [=, this] {
    RawToFlatIndices(window, batch, channels, Raw(tensor), Float(tensor));
  };
}

absl::Status XnnpackKernel::Prepare(TfLiteContext* context) {
  memory_.clear();
  for (const auto& [key, slot] : own_) memory_[key] = slots_[slot].data();
  for (int t : interpreter_tensors_) {
    TfLiteTensor* tensor = context->tensor(t);
    const size_t bytes = graph_.tensors[t].num_elements() * sizeof(float);
    if (tensor == nullptr || tensor->data.raw == nullptr ||
        tensor->type != kTfLiteFloat32 || tensor->bytes < bytes) {
      return absl::FailedPreconditionError(
          absl::StrCat("tensor ", t, " has no float32 memory of ", bytes,
                       " bytes for the delegate"));
    }
    memory_[{t, false}] = tensor->data.raw;
  }
  for (Step& step : steps_) {
    if (!step.runtime) continue;
    std::vector<xnn_external_value> io;
    for (const External& e : step.externals) {
      io.push_back({e.id, memory_.at(e.key)});
    }
    VELMORA_RETURN_IF_ERROR(XnnCheck(
        xnn_setup_runtime(step.runtime.get(), io.size(), io.data()), "setup"));
  }
  return absl::OkStatus();
}

absl::Status XnnpackKernel::Invoke(TfLiteContext*) {
  for (Step& step : steps_) {
    if (step.runtime) {
      VELMORA_RETURN_IF_ERROR(
          XnnCheck(xnn_invoke_runtime(step.runtime.get()), "invoke"));
    } else {
      step.loop();
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Must agree with PlanOp: an operator accepted here that PlanOp cannot plan makes Build fail, and
// with it the whole kernel.
bool KernelCanRun(const ModelGraph& graph, const GraphOperator& op) {
  // The custom operators always run here, on XNNPACK or on the plain loops,
  // whose preconditions cover every case XNNPACK takes.
  if (IsCustom(op, kConvolution2DTransposeBias)) {
    return op.version == 1 && TransposeConvBiasShape(graph, op).ok();
  }
  const bool argmax = IsCustom(op, kMaxPoolingWithArgmax2D);
  const bool unpool = IsCustom(op, kMaxUnpooling2D);
  if (!argmax && !unpool) return PlanXnnpackNode(graph, op).ok();
  // Float activations of one shape for values and indices, with windows
  // that follow the options.
  if (op.version != 1 || op.inputs.size() != (argmax ? 1u : 2u) ||
      op.outputs.size() != (argmax ? 2u : 1u)) {
    return false;
  }
  for (int t : op.inputs) {
    // Constants are refused because Float has no memory bound for them and PlanOp expects both
    // inputs of an unpooling in reads.
    if (t < 0 || graph.tensors[t].is_constant ||
        graph.tensors[t].type != kTfLiteFloat32) {
      return false;
    }
  }
  const int pooled = argmax ? op.outputs[0] : op.inputs[0];
  const int indices = argmax ? op.outputs[1] : op.inputs[1];
  // Unpool takes its count from the values and uses it for the indices as well, so the shapes must
  // match.
  if (graph.tensors[pooled].shape != graph.tensors[indices].shape) return false;
  return (argmax ? ArgmaxPoolWindow(graph, op) : UnpoolWindow(graph, op)).ok();
}

absl::StatusOr<std::unique_ptr<DelegateKernel>> CreateXnnpackKernel(
    const ModelGraph& graph, const NodeSubset& subset,
    const KernelOptions& options) {
  auto kernel = std::make_unique<XnnpackKernel>(graph, options);
  VELMORA_RETURN_IF_ERROR(kernel->Build(subset));
  return std::unique_ptr<DelegateKernel>(std::move(kernel));
}

}  // namespace tflite::gpu
