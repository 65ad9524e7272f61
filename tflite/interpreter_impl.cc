/*
 * Executes a prepared graph as a plan of steps, each being either one reference operator or a
 * delegate kernel that stands for a run of consecutive operators. Init describes the tensors and
 * fills the plan, AllocateTensors gives activations their arena memory and prepares the kernels,
 * and Invoke walks the plan in order. Applying a delegate rewrites the plan, and once memory
 * exists it also lays out the arena again, with a rollback on failure. Tensor data pointers are
 * the shared state: they lead to the interpreter's own arena, to constants, or to memory the
 * caller has bound.
 */
#include "tflite/interpreter_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/status_macros.h"
#include "tflite/interpreter.h"

namespace tflite {
namespace {

// Every activation starts on a 64-byte boundary and is followed by at least
// 16 readable bytes, which vector kernels may read past the end; memory bound
// to a graph input or output must offer the same.
constexpr size_t kAlignment = Interpreter::kBoundMemoryAlignment;
constexpr size_t kSlack = Interpreter::kBoundMemorySlack;

// Labels an operator by its model_index, not by the position in g.operators that the plan and the
// lifetimes use.
std::string OpLabel(const GraphOperator& op) {
  return absl::StrCat("operator ", op.model_index, " (", op.display_name(),
                      ")");
}

// Keeps the status code and puts the prefix before the message, so callers can still branch on the
// code; an OK status passes through unchanged.
absl::Status WithContext(const absl::Status& s, const std::string& prefix) {
  if (s.ok()) return s;
  return absl::Status(s.code(), absl::StrCat(prefix, ": ", s.message()));
}

}  // namespace

InterpreterImpl::InterpreterImpl(std::unique_ptr<PreparedGraph> prepared,
                                 ErrorReporter* reporter)
    : prepared_(std::move(prepared)), reporter_(reporter) {}

InterpreterImpl::~InterpreterImpl() {
  // Kernels may refer to tensors; drop them before the memory goes.
  plan_.clear();
  pending_.clear();
}

absl::Status InterpreterImpl::Init() {
  const ModelGraph& g = graph();
  const size_t n = g.tensors.size();
  // These tables are indexed by tensor and depend on the graph alone, so a delegate that changes
  // the plan does not make them stale.
  used_.assign(n, false);
  readers_.assign(n, {});
  is_graph_output_.assign(n, false);
  is_graph_input_.assign(n, false);
  written_.assign(n, false);
  for (int t : g.inputs) used_[t] = is_graph_input_[t] = true;
  for (int t : g.outputs) used_[t] = is_graph_output_[t] = true;
  for (size_t o = 0; o < g.operators.size(); ++o) {
    for (int t : g.operators[o].inputs) {
      // A negative index marks an input the operator leaves out, and must be skipped before it is
      // used as a subscript.
      if (t < 0) continue;
      used_[t] = true;
      // An operator that reads the same tensor twice is listed twice here; MakeSubset only
      // compares the entries with a range, so duplicates do no harm.
      readers_[t].push_back(static_cast<int>(o));
    }
    for (int t : g.operators[o].outputs) used_[t] = written_[t] = true;
  }

  // Sized once, before any pointer is handed out; growing this vector later would invalidate the
  // pointers that tensor() and the operator contexts give away.
  tensors_.resize(n);
  dims_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const GraphTensor& gt = g.tensors[i];
    const int rank = static_cast<int>(gt.shape.size());
    auto* dims = static_cast<TfLiteIntArray*>(
        std::malloc(sizeof(TfLiteIntArray) + sizeof(int) * (rank + 1)));
    if (dims == nullptr) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "cannot allocate the shape of tensor ", i, " (rank ", rank, ")"));
    }
    dims->size = rank;
    for (int d = 0; d < rank; ++d) dims->data[d] = gt.shape[d];
    dims_.emplace_back(dims);

    TfLiteTensor& t = tensors_[i];
    std::memset(&t, 0, sizeof t);
    t.dims = dims;
    // Borrows the string from the graph, which prepared_ keeps alive.
    t.name = gt.name.c_str();
    t.quantization.type = kTfLiteNoQuantization;
    // Tensors that no operator, graph input or graph output mentions keep null data and zero
    // bytes. The kTfLiteMemNone mark makes every later test for kTfLiteArenaRw pass over them.
    if (!used_[i]) {
      t.type = kTfLiteNoType;
      t.allocation_type = kTfLiteMemNone;
      continue;
    }
    t.type = gt.type;
    // A float tensor of shape 1x8x8x3 has 192 elements and so 768 bytes; the slack is not part of
    // this size and is added when memory is planned.
    t.bytes = gt.num_elements() * 4;  // FLOAT32 and INT32 alike
    if (gt.is_constant) {
      t.allocation_type = kTfLiteMmapRo;
      t.data.raw_const = gt.type == kTfLiteInt32
                             ? reinterpret_cast<const char*>(gt.int32_data)
                             : reinterpret_cast<const char*>(gt.float_data);
    } else {
      // The data pointer stays null until AllocateFor assigns memory.
      t.allocation_type = kTfLiteArenaRw;
    }
  }

  for (size_t o = 0; o < g.operators.size(); ++o) {
    const TfLiteRegistration& reg = prepared_->registrations[o];
    // Runs before any arena exists, so a prepare function can look at shapes, types and constants
    // but finds null data in activations.
    if (reg.prepare != nullptr) {
      OpContext ctx(g.operators[o], tensors_.data());
      absl::Status s = reg.prepare(ctx);
      if (!s.ok()) return WithContext(s, OpLabel(g.operators[o]));
    }
    Step step;
    step.op = static_cast<int>(o);
    plan_.push_back(std::move(step));
  }
  return absl::OkStatus();
}

TfLiteTensor* InterpreterImpl::tensor(int index) {
  if (index < 0 || static_cast<size_t>(index) >= tensors_.size()) {
    return nullptr;
  }
  return &tensors_[index];
}

// Lists just the operators still on reference kernels; steps taken by delegate kernels have a
// negative op and are left out.
std::vector<int> InterpreterImpl::execution_plan() const {
  std::vector<int> ops;
  for (const Step& s : plan_) {
    if (s.op >= 0) ops.push_back(s.op);
  }
  return ops;
}

size_t InterpreterImpl::delegate_kernel_count() const {
  size_t n = 0;
  for (const Step& s : plan_) n += s.op < 0 ? 1 : 0;
  return n;
}

// AllocateFor reads layout_ again whenever a delegate changes the plan, so fixing it at allocation
// keeps every later arrangement of the same kind.
absl::Status InterpreterImpl::SetTensorMemory(TensorMemory layout) {
  if (allocated_) {
    return absl::FailedPreconditionError(
        "the tensor memory layout can be chosen only before AllocateTensors");
  }
  layout_ = layout;
  return absl::OkStatus();
}

// Computes, for each activation the plan needs, the inclusive span of operator positions during
// which its bytes must stay intact. Entry k of the result belongs to the tensor in entry k of
// *tensors, and AllocateFor relies on that pairing.
std::vector<TensorLifetime> InterpreterImpl::Lifetimes(
    const std::vector<Step>& plan, std::vector<int>* tensors) const {
  const ModelGraph& g = graph();
  const int n = static_cast<int>(tensors_.size());
  const int end = static_cast<int>(g.operators.size());
  // Starting with first above last marks a tensor as never live; such tensors are dropped when the
  // result is collected.
  std::vector<int> first(n, std::numeric_limits<int>::max());
  std::vector<int> last(n, std::numeric_limits<int>::min());
  auto live = [&](int t, int from, int to) {
    if (t < 0 || tensors_[t].allocation_type != kTfLiteArenaRw) return;
    first[t] = std::min(first[t], from);
    last[t] = std::max(last[t], to);
  };
  // Inputs are live from before operator 0 until after the last one, so no other activation reuses
  // their bytes and their contents survive repeated Invokes.
  for (int t : g.inputs) live(t, -1, end);
  // Extends an output from its writer to the end: in a graph of 5 operators, an output written by
  // operator 3 gets the span 3 to 5.
  for (int t : g.outputs) live(t, end, end);
  for (const Step& s : plan) {
    const std::vector<int> ops =
        s.op >= 0 ? std::vector<int>{s.op} : s.subset.operators;
    for (int o : ops) {
      for (int t : g.operators[o].inputs) live(t, o, o);
      for (int t : g.operators[o].outputs) live(t, o, o);
    }
    // A kernel may read its inputs and write its outputs at any moment of
    // its run; only what stays inside the run follows operator order.
    if (s.op < 0) {
      // For a kernel over operators 2 to 4, an input read only by operator 2 still stays live
      // through 4. Otherwise an output written early by the kernel could land on top of it.
      for (int t : s.subset.input_tensors) live(t, ops.front(), ops.back());
      for (int t : s.subset.output_tensors) live(t, ops.front(), ops.back());
    }
  }
  std::vector<TensorLifetime> lifetimes;
  tensors->clear();
  for (int t = 0; t < n; ++t) {
    if (first[t] > last[t]) continue;
    tensors->push_back(t);
    lifetimes.push_back({tensors_[t].bytes + kSlack, first[t], last[t]});
  }
  return lifetimes;
}

// Lays out memory for the given plan and points the activations at it. Allocation is the step that
// can fail, and it comes before any member changes, so an error leaves tensors and pointers
// untouched.
absl::Status InterpreterImpl::AllocateFor(const std::vector<Step>& plan) {
  std::vector<int> arena_tensors;
  const std::vector<TensorLifetime> lifetimes = Lifetimes(plan, &arena_tensors);
  const MemoryPlan layout = layout_ == TensorMemory::kShared
                                ? PlanSharedArena(lifetimes, kAlignment)
                                : PlanSeparateSlots(lifetimes, kAlignment);
  VELMORA_ASSIGN_OR_RETURN(TensorArena arena,
                           TensorArena::Allocate(layout.arena_bytes));
  std::vector<char*> own(tensors_.size(), nullptr);
  for (size_t k = 0; k < arena_tensors.size(); ++k) {
    own[arena_tensors[k]] = arena.data() + layout.offsets[k];
  }
  const bool had_memory = !own_data_.empty();
  for (size_t t = 0; t < tensors_.size(); ++t) {
    if (tensors_[t].allocation_type != kTfLiteArenaRw) continue;
    TfLiteTensor& tensor = tensors_[t];
    // A data pointer that differs from the interpreter's own slot means the caller has bound it.
    // On the first allocation there is no slot to compare with, so nothing counts as bound.
    const bool bound = had_memory && tensor.data.raw != own_data_[t];
    // Carries input contents over to the new arena, so inputs filled before a delegate is applied
    // are not lost. The old arena must still be alive here; ApplyDelegate holds it for that
    // reason. Other activations are not copied.
    if (had_memory && is_graph_input_[t] && own[t] != nullptr &&
        own_data_[t] != nullptr) {
      std::memcpy(own[t], own_data_[t], tensor.bytes);
    }
    // Bound tensors keep the caller's address; just their fallback slot in own_data_ moves.
    if (!bound) tensor.data.raw = own[t];
  }
  own_data_ = std::move(own);
  arena_ = std::move(arena);
  return absl::OkStatus();
}

// Records the addresses of graph inputs and outputs that the kernels are about to be prepared for.
// A tensor listed twice is recorded once, and constants are skipped because they cannot be
// rebound.
void InterpreterImpl::NotePreparedIo() {
  io_tensors_.clear();
  for (const std::vector<int>* list : {&graph().inputs, &graph().outputs}) {
    for (int t : *list) {
      if (tensors_[t].allocation_type != kTfLiteArenaRw) continue;
      if (std::find(io_tensors_.begin(), io_tensors_.end(), t) ==
          io_tensors_.end()) {
        io_tensors_.push_back(t);
      }
    }
  }
  prepared_io_data_.clear();
  for (int t : io_tensors_) prepared_io_data_.push_back(tensors_[t].data.raw);
}

absl::Status InterpreterImpl::AllocateTensors() {
  VELMORA_RETURN_IF_ERROR(unusable_);
  if (allocated_) return absl::OkStatus();
  VELMORA_RETURN_IF_ERROR(AllocateFor(plan_));
  allocated_ = true;
  NotePreparedIo();
  return PrepareKernels(plan_);
}

absl::Status InterpreterImpl::BindInput(size_t position, const void* data,
                                        size_t capacity) {
  if (position >= graph().inputs.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("the model has no input ", position));
  }
  const int t = graph().inputs[position];
  if (written_[t] || is_graph_output_[t]) {
    return absl::InvalidArgumentError(absl::StrCat(
        "input ", position, " (tensor ", t,
        ") is also written by the model and cannot be bound to read-only "
        "memory"));
  }
  // Invoke never writes a tensor that no operator produces, so the memory
  // is only read.
  return Bind(t, const_cast<char*>(static_cast<const char*>(data)), capacity);
}

absl::Status InterpreterImpl::BindOutput(size_t position, void* data,
                                         size_t capacity) {
  if (position >= graph().outputs.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("the model has no output ", position));
  }
  const int t = graph().outputs[position];
  if (!written_[t] || is_graph_input_[t]) {
    return absl::InvalidArgumentError(
        absl::StrCat("output ", position, " (tensor ", t,
                     ") is not written by any operator and cannot be bound"));
  }
  return Bind(t, static_cast<char*>(data), capacity);
}

// Redirects the data pointer without copying anything or preparing kernels; the next Invoke
// notices the change. With 16 bytes of slack, a tensor of 40 bytes needs a capacity of at least
// 56.
absl::Status InterpreterImpl::Bind(int t, char* data, size_t capacity) {
  if (!allocated_) {
    return absl::FailedPreconditionError(
        "tensor memory can be bound only after AllocateTensors");
  }
  TfLiteTensor& tensor = tensors_[t];
  if (tensor.allocation_type != kTfLiteArenaRw) {
    return absl::InvalidArgumentError(
        absl::StrCat("tensor ", t, " is not an activation"));
  }
  if (data == nullptr) {
    // Returns to the slot of the current arena, which may have moved since the tensor was bound.
    tensor.data.raw = own_data_[t];
    return absl::OkStatus();
  }
  if (reinterpret_cast<uintptr_t>(data) % kAlignment != 0) {
    return absl::InvalidArgumentError(absl::StrCat("memory bound to tensor ", t,
                                                   " must be ", kAlignment,
                                                   "-byte aligned"));
  }
  if (capacity < tensor.bytes + kSlack) {
    return absl::InvalidArgumentError(absl::StrCat(
        "memory bound to tensor ", t, " holds ", capacity, " bytes; it needs ",
        tensor.bytes, " plus ", kSlack, " readable bytes after them"));
  }
  tensor.data.raw = data;
  return absl::OkStatus();
}

// Compares addresses with those of the last preparation, so binding a tensor away and back between
// two Invokes costs no new preparation.
absl::Status InterpreterImpl::PrepareKernelsIfRebound() {
  bool rebound = false;
  for (size_t i = 0; i < io_tensors_.size() && !rebound; ++i) {
    rebound = tensors_[io_tensors_[i]].data.raw != prepared_io_data_[i];
  }
  if (!rebound) return absl::OkStatus();
  VELMORA_RETURN_IF_ERROR(PrepareKernels(plan_));
  // Updated only after every kernel has prepared, so a failed attempt is repeated at the next
  // Invoke instead of being taken as done.
  for (size_t i = 0; i < io_tensors_.size(); ++i) {
    prepared_io_data_[i] = tensors_[io_tensors_[i]].data.raw;
  }
  return absl::OkStatus();
}

// Runs at allocation, after rebinding, after a new layout and during rollback, so a kernel's
// Prepare must accept being called repeatedly with different tensor addresses. It stops at the
// first failure, leaving later kernels unprepared.
absl::Status InterpreterImpl::PrepareKernels(const std::vector<Step>& plan) {
  for (const Step& s : plan) {
    if (s.op >= 0) continue;
    absl::Status status = s.kernel->Prepare(this);
    if (!status.ok()) return WithContext(status, "delegate kernel");
  }
  return absl::OkStatus();
}

// Stops at the first failing step; steps before it have already written their tensors.
absl::Status InterpreterImpl::Invoke() {
  VELMORA_RETURN_IF_ERROR(unusable_);
  if (!allocated_) {
    return absl::FailedPreconditionError(
        "Invoke called before AllocateTensors");
  }
  VELMORA_RETURN_IF_ERROR(PrepareKernelsIfRebound());
  const ModelGraph& g = graph();
  for (const Step& s : plan_) {
    if (s.op < 0) {
      absl::Status status = s.kernel->Invoke(this);
      if (!status.ok()) {
        return WithContext(status,
                           absl::StrCat("delegate kernel for operators ",
                                        s.subset.operators.front(), "..",
                                        s.subset.operators.back()));
      }
      continue;
    }
    const GraphOperator& op = g.operators[s.op];
    const TfLiteRegistration& reg = prepared_->registrations[s.op];
    // Reported when the step is reached, not at build time, so a graph with such an operator can
    // still be built and handed to a delegate.
    if (reg.invoke == nullptr) {
      return absl::FailedPreconditionError(absl::StrCat(
          OpLabel(op),
          " has no CPU implementation; only a delegate (the GPU delegate) can "
          "run it"));
    }
    OpContext ctx(op, tensors_.data());
    absl::Status status = reg.invoke(ctx);
    if (!status.ok()) return WithContext(status, OpLabel(op));
  }
  return absl::OkStatus();
}

// Works out what crosses the border of a run, which must be non-empty, ascending and without gaps,
// since readers are tested against its first and last operator only.
NodeSubset InterpreterImpl::MakeSubset(const std::vector<int>& run) const {
  const ModelGraph& g = graph();
  NodeSubset subset;
  subset.operators = run;
  const int first = run.front();
  const int last = run.back();
  std::set<int> produced;
  std::set<int> seen_inputs;
  for (int o : run) {
    for (int t : g.operators[o].inputs) {
      // Constants and tensors made earlier in the same run are not inputs of the subset.
      if (t < 0 || g.tensors[t].is_constant || produced.count(t)) continue;
      if (seen_inputs.insert(t).second) subset.input_tensors.push_back(t);
    }
    for (int t : g.operators[o].outputs) produced.insert(t);
  }
  for (int o : run) {
    for (int t : g.operators[o].outputs) {
      bool escapes = is_graph_output_[t];
      for (int reader : readers_[t]) {
        // For the run 2, 3, 4, a tensor written by 2 and read by 3 stays internal, but a further
        // reader at 6 makes it an output.
        if (reader < first || reader > last) escapes = true;
      }
      if (escapes) subset.output_tensors.push_back(t);
    }
  }
  return subset;
}

absl::Status InterpreterImpl::ReplaceNodeSubsetsWithDelegateKernels(
    absl::Span<const int> operators, DelegateKernelFactory factory) {
  if (!in_delegate_prepare_) {
    return absl::FailedPreconditionError(
        "ReplaceNodeSubsetsWithDelegateKernels is only valid inside a "
        "delegate's Prepare");
  }
  if (!factory) return absl::InvalidArgumentError("no kernel factory given");
  std::set<int> on_reference;
  for (const Step& s : plan_) {
    if (s.op >= 0) on_reference.insert(s.op);
  }
  // Operators claimed by an earlier call within the same Prepare are still in plan_, so they are
  // removed here to stop a second claim.
  for (const Step& s : pending_) {
    for (int o : s.subset.operators) on_reference.erase(o);
  }
  std::vector<int> claimed(operators.begin(), operators.end());
  std::sort(claimed.begin(), claimed.end());
  for (size_t i = 0; i < claimed.size(); ++i) {
    if (!on_reference.count(claimed[i]) ||
        (i > 0 && claimed[i] == claimed[i - 1])) {
      return absl::InvalidArgumentError(absl::StrCat(
          "a delegate claimed operator ", claimed[i],
          ", which is not on the reference path or was claimed twice"));
    }
  }
  // Kernels gather here first, so a failure on a later run adds none of this call's kernels to
  // pending_.
  std::vector<Step> created;
  for (size_t i = 0; i < claimed.size();) {
    std::vector<int> run{claimed[i]};
    size_t j = i + 1;
    // Splits the sorted claim at gaps: 5, 2, 3 becomes the runs {2, 3} and {5}, with one kernel
    // for each.
    while (j < claimed.size() && claimed[j] == run.back() + 1) {
      run.push_back(claimed[j++]);
    }
    i = j;
    Step step;
    step.subset = MakeSubset(run);
    VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<DelegateKernel> kernel,
                             factory(this, step.subset));
    if (kernel == nullptr) {
      return absl::InternalError("a delegate kernel factory returned null");
    }
    // Shared ownership lets ApplyDelegate copy steps into a new plan while the old plan keeps the
    // same kernels for a rollback.
    step.kernel = std::shared_ptr<DelegateKernel>(std::move(kernel));
    created.push_back(std::move(step));
  }
  for (Step& s : created) pending_.push_back(std::move(s));
  return absl::OkStatus();
}

absl::Status InterpreterImpl::ApplyDelegate(TfLiteDelegate* delegate) {
  VELMORA_RETURN_IF_ERROR(unusable_);
  if (delegate == nullptr || delegate->Prepare == nullptr) {
    return absl::InvalidArgumentError("the delegate has no Prepare function");
  }
  pending_.clear();
  // The delegate calls back into ReplaceNodeSubsetsWithDelegateKernels during Prepare, which fills
  // pending_; the flag rejects such calls at any other time.
  in_delegate_prepare_ = true;
  absl::Status status = delegate->Prepare(this, delegate);
  in_delegate_prepare_ = false;
  std::vector<Step> pending = std::move(pending_);
  pending_.clear();
  if (!status.ok()) return WithContext(status, "the delegate failed");

  // The new plan: each claimed run's kernel takes the place of its first
  // operator; the other operators of the run disappear.
  std::vector<Step> plan;
  // With steps 0, 1, 2, 3 and a claimed run {1, 2}, the result is 0, kernel, 3. Kernels of earlier
  // delegates are kept in place, and plan_ itself stays unchanged for the rollback.
  for (const Step& s : plan_) {
    if (s.op < 0) {
      plan.push_back(s);
      continue;
    }
    bool replaced = false;
    for (const Step& p : pending) {
      const std::vector<int>& ops = p.subset.operators;
      if (std::find(ops.begin(), ops.end(), s.op) == ops.end()) continue;
      replaced = true;
      if (ops.front() == s.op) plan.push_back(p);
    }
    if (!replaced) plan.push_back(s);
  }
  if (allocated_) {
    // The new plan changes lifetimes, so the activations are laid out anew
    // and every kernel binds to the new memory; on failure the old memory,
    // plan and bindings come back. When the old plan's kernels cannot be
    // prepared again, the graph is half prepared and nothing may run on it.
    TensorArena old_arena = std::move(arena_);
    const std::vector<char*> old_own = own_data_;
    std::vector<char*> old_data;
    // Saved apart from own_data_ because bound tensors point elsewhere, and a rollback has to
    // bring those bindings back too.
    for (const TfLiteTensor& t : tensors_) old_data.push_back(t.data.raw);
    absl::Status s = AllocateFor(plan);
    if (s.ok()) {
      NotePreparedIo();
      s = PrepareKernels(plan);
    }
    if (!s.ok()) {
      arena_ = std::move(old_arena);
      own_data_ = old_own;
      for (size_t i = 0; i < tensors_.size(); ++i) {
        tensors_[i].data.raw = old_data[i];
      }
      // The old kernels may have been left prepared for the new addresses, so the recorded
      // addresses and the kernels are both brought back to the restored memory.
      NotePreparedIo();
      if (absl::Status restored = PrepareKernels(plan_); !restored.ok()) {
        unusable_ = absl::FailedPreconditionError(absl::StrCat(
            "the interpreter is unusable: after a delegate failed (",
            s.message(), "), preparing the previous plan again failed: ",
            restored.message()));
        return unusable_;
      }
      return WithContext(s, "the delegate failed");
    }
  }
  // Reached only when every step above succeeded. Before allocation the new kernels are not yet
  // prepared; AllocateTensors does that.
  plan_ = std::move(plan);
  return absl::OkStatus();
}

}  // namespace tflite
