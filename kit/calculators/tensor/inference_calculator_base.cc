/*
 * Runs a TFLite model on each TENSORS packet, with several interpreters so that frames can
 * overlap. Open plans the number of interpreters and threads, loads the model, builds the
 * instances and lists them as idle. Each Process call borrows one through Lease and passes it to
 * Run, which feeds the inputs, invokes the model and sends the outputs. Calls that overlap share
 * the idle list, guarded by idle_mutex_, as well as pool_ and the output layout that Open
 * recorded. Release undoes Open and may run more than once.
 */
#include "kit/calculators/tensor/inference_calculator_base.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "kit/calculators/tensor/inference_calculator_tensors.h"
#include "kit/calculators/tflite/tflite_model_calculator.h"
#include "kit/framework/executor.h"
#include "kit/framework/packet.h"
#include "kit/util/resource_util.h"
#include "kit/util/shared_contents.h"
#include "platform/cpu_cores.h"
#include "platform/file_reader.h"
#include "platform/status_macros.h"
#include "tflite/custom_ops.h"
#include "tflite/interpreter_builder.h"
#include "tflite/kernels/register.h"
#include "tflite/op_resolver.h"

namespace kit {
namespace {

constexpr char kTensorsTag[] = "TENSORS";
constexpr char kModelTag[] = "MODEL";
constexpr char kCustomOpResolverTag[] = "CUSTOM_OP_RESOLVER";

const tflite::OpResolver& BuiltinResolver() {
  // Built on first use and never deleted, so it is still there for whatever runs while the process
  // exits.
  static const tflite::ops::builtin::BuiltinOpResolver* resolver =
      new tflite::ops::builtin::BuiltinOpResolver();
  return *resolver;
}

// Keeps the message of the cause but not its code: every refusal made here becomes a failed
// precondition.
absl::Status Refused(const char* stage, const std::string& what,
                     const absl::Status& why) {
  return absl::FailedPreconditionError(
      absl::StrCat(stage, ": ", what, ": ", why.message()));
}

// Binds memory to interpreter inputs and outputs for one invocation and
// binds every one of them back to the interpreter's memory when it goes, so
// the interpreter never keeps an address of a tensor it has handed on.
class Bindings {
 public:
  explicit Bindings(tflite::Interpreter& interpreter)
      : interpreter_(interpreter) {}
  ~Bindings() {
    // Only indices whose binding succeeded are listed, so inputs and outputs that were copied
    // instead are left alone. The statuses are dropped because a destructor cannot return them.
    for (size_t i : inputs_) (void)interpreter_.BindInputMemory(i, nullptr, 0);
    for (size_t i : outputs_) {
      (void)interpreter_.BindOutputMemory(i, nullptr, 0);
    }
  }
  // False when the interpreter cannot take this memory (the caller copies).
  bool Input(size_t i, const Tensor::CpuReadView& view) {
    // The size passed includes the slack that a tensor has beyond its data, so the interpreter is
    // told of the whole span and not just the elements.
    if (!interpreter_
             .BindInputMemory(i, view.data(),
                              view.bytes() + Tensor::kSlackBytes)
             .ok()) {
      return false;
    }
    inputs_.push_back(i);
    return true;
  }
  bool Output(size_t i, const Tensor::CpuWriteView& view) {
    if (!interpreter_
             .BindOutputMemory(i, view.data(),
                               view.bytes() + Tensor::kSlackBytes)
             .ok()) {
      return false;
    }
    outputs_.push_back(i);
    return true;
  }

 private:
  tflite::Interpreter& interpreter_;
  std::vector<size_t> inputs_;
  std::vector<size_t> outputs_;
};

}  // namespace

// Takes an idle instance for one Process call, waiting while every one is
// busy, and hands it back when it goes.
class InferenceCalculatorBase::Lease {
 public:
  explicit Lease(InferenceCalculatorBase& stage) : stage_(stage) {
    std::unique_lock<std::mutex> lock(stage_.idle_mutex_);
    // The condition is tested again under the lock after each wake-up, so a spurious one cannot
    // lead to taking from an empty list.
    stage_.idle_changed_.wait(lock, [this] { return !stage_.idle_.empty(); });
    instance_ = stage_.idle_.back();
    stage_.idle_.pop_back();
  }
  ~Lease() {
    {
      std::lock_guard<std::mutex> lock(stage_.idle_mutex_);
      stage_.idle_.push_back(instance_);
    }
    // One returned instance can serve one waiter, so one is woken. The lock is already released by
    // then, so the waiter does not wake only to block on it.
    stage_.idle_changed_.notify_one();
  }
  // A copy would hand the same instance back twice, and two calls could then run one interpreter
  // at once.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  tflite::Interpreter& interpreter() { return *instance_->interpreter; }

 private:
  InferenceCalculatorBase& stage_;
  Instance* instance_;
};

// Splits the cores between instances and threads, where 0 means not set. With 8 cores and 2
// threads given, 8 / 2 asks for 4 instances, subject to the default cap. With 3 instances given,
// each gets 8 / 3 = 2 threads, again within its cap. With neither given, one thread per instance
// is assumed first, and cores left over by the instance cap come back as threads.
InferencePlan PlanInference(int num_threads, int num_instances,
                            int free_cores) {
  // A count of 0 or less is planned as a single core.
  free_cores = std::max(1, free_cores);
  InferencePlan plan;
  if (num_instances > 0) {
    plan.instances = num_instances;
  } else {
    const int per_instance = num_threads > 0 ? num_threads : 1;
    plan.instances =
        std::clamp(free_cores / per_instance, 1, kDefaultMaxInferenceInstances);
  }
  // A given thread count is used as it is, even if instances times threads then exceeds the free
  // cores.
  plan.threads = num_threads > 0 ? num_threads
                                 : std::clamp(free_cores / plan.instances, 1,
                                              kDefaultMaxInferenceThreads);
  return plan;
}

// The environment variable overrides the measured count only if all of it is a positive number.
// "4" gives 4, while "4x", "0", " 4" or a number too large for an int fall through to FreeCores.
int InferenceCores() {
  if (const char* setting = std::getenv(kInferenceCoresVariable)) {
    int cores = 0;
    const char* end = setting + std::strlen(setting);
    auto [ptr, ec] = std::from_chars(setting, end, cores);
    if (ec == std::errc() && ptr == end && cores > 0) {
      return std::min(cores, kMaxExecutorThreads);
    }
  }
  return velmora::FreeCores();
}

InferencePlan DefaultInferencePlan() {
  // The two zeros stand for options left unset.
  return PlanInference(0, 0, InferenceCores());
}

// Covers a stage that is destroyed without Close having run. After a Close there is nothing left
// to clear.
InferenceCalculatorBase::~InferenceCalculatorBase() { (void)Release(); }

absl::Status InferenceCalculatorBase::GetContract(CalculatorContract* cc) {
  if (!cc->Inputs().HasTag(kTensorsTag) || !cc->Outputs().HasTag(kTensorsTag) ||
      cc->Inputs().NumEntries() != 1 || cc->Outputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        "An inference stage needs exactly one input stream and one output "
        "stream, both tagged TENSORS.");
  }
  const auto& options = cc->Options<InferenceCalculatorOptions>();
  const bool has_model = cc->InputSidePackets().HasTag(kModelTag);
  // True when both a side packet and a path are given, or neither is, so exactly one model source
  // passes.
  if (has_model == !options.model_path().empty()) {
    return absl::InvalidArgumentError(
        "Either model as side packet or model path in options is required.");
  }
  // The delegate starts a pool of that many threads when the stage opens,
  // and waits for every one of them: a count the process cannot start would
  // hang the run, and any count far past the machine's cores only slows it.
  if (options.num_threads() < 0 ||
      options.num_threads() > kMaxExecutorThreads) {
    return absl::InvalidArgumentError(absl::StrCat(
        "An inference stage's num_threads must lie in 0..", kMaxExecutorThreads,
        ", got ", options.num_threads(), "."));
  }
  if (options.num_instances() < 0 ||
      options.num_instances() > kMaxInferenceInstances) {
    return absl::InvalidArgumentError(absl::StrCat(
        "An inference stage's num_instances must lie in 0..",
        kMaxInferenceInstances, ", got ", options.num_instances(), "."));
  }
  // Anything beyond the expected tags makes the total differ: MODEL with one resolver gives 2, and
  // an unknown third packet makes 3. Surplus resolvers are counted in known as well, so they need
  // the separate test.
  const int known = (has_model ? 1 : 0) +
                    cc->InputSidePackets().NumEntries(kCustomOpResolverTag);
  if (cc->InputSidePackets().NumEntries() != known ||
      cc->InputSidePackets().NumEntries(kCustomOpResolverTag) > 1) {
    return absl::InvalidArgumentError(
        "An inference stage takes only the input side packets MODEL and "
        "CUSTOM_OP_RESOLVER.");
  }
  cc->Inputs().Tag(kTensorsTag).Set<std::vector<Tensor>>();
  cc->Outputs().Tag(kTensorsTag).Set<std::vector<Tensor>>();
  if (has_model) {
    cc->InputSidePackets().Tag(kModelTag).Set<tflite::FlatBufferModel>();
  }
  // The tag may be wired and still carry no packet; BuildInstance then uses the builtin operators.
  if (cc->InputSidePackets().HasTag(kCustomOpResolverTag)) {
    cc->InputSidePackets()
        .Tag(kCustomOpResolverTag)
        .Set<tflite::OpResolver>()
        .Optional();
  }
  // Run stamps each output with its input's timestamp, which is what an offset of 0 declares.
  cc->SetTimestampOffset(0);
  // Uses the same plan as Open, so that as many frames may be in flight as there are instances. If
  // the core count differs by the time Open runs, Lease makes the surplus calls wait.
  cc->SetDefaultMaxInFlight(PlanInference(options.num_threads(),
                                          options.num_instances(),
                                          InferenceCores())
                                .instances);
  return absl::OkStatus();
}

// Sets model_ from the side packet or from the file, and only on success.
absl::Status InferenceCalculatorBase::LoadModel(CalculatorContext* cc) {
  if (cc->InputSidePackets().HasTag(kModelTag)) {
    VELMORA_ASSIGN_OR_RETURN(
        std::shared_ptr<const tflite::FlatBufferModel> model,
        cc->InputSidePackets().Tag(kModelTag).Share<tflite::FlatBufferModel>());
    model_ = std::move(model);
    return absl::OkStatus();
  }
  const std::string& path =
      cc->Options<InferenceCalculatorOptions>().model_path();
  VELMORA_ASSIGN_OR_RETURN(std::string resolved, PathToResourceAsFile(path));
  velmora::ReadFileOptions read;
  read.what = "model file";
  // Passes the file's size on to the memory reservation, so that a model too large for it can be
  // refused by size. The lambda refers to the local path string and must not outlive this
  // function.
  read.before_allocating = [cc, &resolved](std::size_t bytes) {
    return cc->ReserveMemory(bytes,
                             absl::StrCat("the model file '", resolved, "'"));
  };
  absl::StatusOr<std::shared_ptr<const std::string>> contents =
      ReadSharedFile(resolved, read);
  if (absl::IsNotFound(contents.status())) {
    // Refused below as an empty model, as a model that is not there.
    contents = std::make_shared<const std::string>();
  }
  if (!contents.ok()) {
    return absl::Status(
        contents.status().code(),
        absl::StrCat(StageName(), ": ", contents.status().message()));
  }
  // The bytes are handed over in a packet that shares their ownership, because the model is built
  // over them and reads from them later.
  absl::StatusOr<std::shared_ptr<const tflite::FlatBufferModel>> model =
      BuildModelOverBlob(PacketFromShared<std::string>(*std::move(contents)));
  if (!model.ok()) {
    return absl::Status(model.status().code(),
                        absl::StrCat(StageName(), ": model_path \"", path,
                                     "\": ", model.status().message()));
  }
  model_ = *std::move(model);
  return absl::OkStatus();
}

// Builds one interpreter with a delegate of its own, so instances running at the same time share
// only the model and the resolver. The steps depend on each other: the delegate changes the graph,
// allocation follows the changed graph, and the memory sizes are known only after allocation.
absl::StatusOr<std::unique_ptr<InferenceCalculatorBase::Instance>>
InferenceCalculatorBase::BuildInstance(CalculatorContext* cc,
                                       const InferencePlan& plan) {
  const auto& options = cc->Options<InferenceCalculatorOptions>();
  // A custom resolver takes the place of the builtin one and is not added to it, so it must know
  // every operator the model uses.
  const tflite::OpResolver* resolver = &BuiltinResolver();
  if (cc->InputSidePackets().HasTag(kCustomOpResolverTag) &&
      !cc->InputSidePackets().Tag(kCustomOpResolverTag).IsEmpty()) {
    resolver = &cc->InputSidePackets()
                    .Tag(kCustomOpResolverTag)
                    .Get<tflite::OpResolver>();
  }
  absl::StatusOr<std::unique_ptr<tflite::Interpreter>> interpreter =
      tflite::InterpreterBuilder(*model_, *resolver).Build();
  if (!interpreter.ok()) {
    return Refused(StageName(), "the model cannot be built",
                   interpreter.status());
  }
  auto instance = std::make_unique<Instance>();
  // The delegate is made first so that the interpreter, which uses it,
  // goes first.
  VELMORA_ASSIGN_OR_RETURN(instance->delegate,
                           CreateDelegate(options, plan.threads));
  instance->interpreter = *std::move(interpreter);
  tflite::Interpreter& built = *instance->interpreter;
  built.SetNumThreads(plan.threads);
  // Without a delegate the interpreter runs the model with its own kernels.
  if (instance->delegate != nullptr) {
    absl::Status status =
        built.TryModifyGraphWithDelegate(instance->delegate.get());
    if (!status.ok()) {
      return Refused(StageName(), "the delegate does not take the model",
                     status);
    }
  }
  absl::Status status = built.TryAllocateTensors();
  if (!status.ok()) {
    return Refused(StageName(), "the tensors cannot be allocated", status);
  }
  // What the node holds from now on: its activation memory, the
  // delegate's packed copy of the weights (about the size of the model
  // file), and a frame's input and output tensors.
  uint64_t held = built.tensor_memory_bytes();
  if (instance->delegate != nullptr) held += model_->size();
  for (size_t i = 0; i < built.inputs().size(); ++i) {
    held += built.input_tensor(i)->bytes;
  }
  for (size_t i = 0; i < built.outputs().size(); ++i) {
    held += built.output_tensor(i)->bytes;
  }
  // This runs for each instance, so a plan of 4 instances reserves the amount four times.
  VELMORA_RETURN_IF_ERROR(cc->ReserveMemory(
      held, "the model runtime's tensors and packed weights"));
  // An operator that cannot run on the CPU is refused while the stage opens, before any frame
  // reaches it.
  for (int op : built.reference_operators()) {
    const tflite::GraphOperator& o = built.graph().operators[op];
    if (o.is_custom() && tflite::IsGpuOnlyCustomOp(o.custom_name)) {
      return absl::FailedPreconditionError(absl::StrCat(
          StageName(), ": operator ", o.model_index, " (", o.custom_name,
          ") has no CPU implementation; only the GPU delegate "
          "(InferenceCalculatorMetal) runs it."));
    }
  }
  return instance;
}

absl::Status InferenceCalculatorBase::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<InferenceCalculatorOptions>();
  const InferencePlan plan = PlanInference(
      options.num_threads(), options.num_instances(), InferenceCores());
  absl::Status status = LoadModel(cc);
  // The loop also tests the status, so a failed load builds nothing and the first failed instance
  // ends the loop.
  for (int i = 0; status.ok() && i < plan.instances; ++i) {
    absl::StatusOr<std::unique_ptr<Instance>> instance =
        BuildInstance(cc, plan);
    if (instance.ok()) {
      instances_.push_back(*std::move(instance));
    } else {
      status = instance.status();
    }
  }
  // Instances built before the failure are freed here, and none of them has been listed as idle
  // yet.
  if (!status.ok()) {
    (void)Release();
    return status;
  }
  for (const std::unique_ptr<Instance>& instance : instances_) {
    // The idle list holds bare pointers and instances_ owns the objects, so instances_ must keep
    // its entries while the stage runs.
    idle_.push_back(instance.get());
  }
  // PlanInference gives at least one instance, so front() exists. All instances come from the same
  // model, so the first one's outputs describe the others too.
  tflite::Interpreter& first = *instances_.front()->interpreter;
  const std::vector<int>& outputs = first.outputs();
  output_shapes_.clear();
  output_first_.clear();
  for (size_t j = 0; j < outputs.size(); ++j) {
    output_shapes_.push_back(ShapeOf(*first.output_tensor(j)));
    // A model may list one tensor as several outputs. This records where each was first listed:
    // outputs {7, 9, 7} give {0, 1, 0}. Run fills only the first of each and copies the rest.
    output_first_.push_back(
        std::find(outputs.begin(), outputs.end(), outputs[j]) -
        outputs.begin());
  }
  return absl::OkStatus();
}

absl::Status InferenceCalculatorBase::Process(CalculatorContext* cc) {
  const InputStreamShard& input = cc->Inputs().Tag(kTensorsTag);
  if (input.IsEmpty()) return absl::OkStatus();
  // Held until Run has returned, with or without an error, so the instance goes back to the list
  // either way.
  Lease lease(*this);
  return Run(cc, lease.interpreter());
}

absl::Status InferenceCalculatorBase::Run(CalculatorContext* cc,
                                          tflite::Interpreter& interpreter) {
  const InputStreamShard& input = cc->Inputs().Tag(kTensorsTag);
  const std::vector<Tensor>& tensors = input.Get<std::vector<Tensor>>();
  // A packet with an empty vector is an error, unlike a timestamp with no packet, which Process
  // skips.
  if (tensors.empty()) {
    return absl::FailedPreconditionError(
        absl::StrCat(StageName(), ": the TENSORS packet at timestamp ",
                     cc->InputTimestamp().DebugString(), " holds no tensor."));
  }
  const size_t num_inputs = interpreter.inputs().size();
  if (tensors.size() != num_inputs) {
    return absl::InvalidArgumentError(
        absl::StrCat(StageName(), ": the TENSORS packet holds ", tensors.size(),
                     " tensors but the model has ", num_inputs, " inputs."));
  }

  // Lives until the function returns, so the bindings last through the invocation and early
  // returns undo them too.
  Bindings bindings(interpreter);
  for (size_t i = 0; i < num_inputs; ++i) {
    TfLiteTensor& model_input = *interpreter.input_tensor(i);
    VELMORA_ASSIGN_OR_RETURN(
        InputFeed feed,
        MatchInput(StageName(), static_cast<int>(i), tensors[i], model_input));
    const Tensor::CpuReadView view = tensors[i].GetCpuReadView();
    if (feed == InputFeed::kInPlace) {
      // The layouts already match here, so the tensor's memory is used directly and copied only if
      // the interpreter does not accept it.
      if (!bindings.Input(i, view)) {
        std::memcpy(model_input.data.raw, view.data(), model_input.bytes);
      }
    } else {
      // The tensor has more channels than the model reads. For a {1, 192, 192, 4} tensor and a
      // model whose last dimension is 3, 147456 elements / 4 gives 36864 pixels, and the first 3
      // floats of each are copied.
      const Tensor::Shape& shape = tensors[i].shape();
      CopyFirstChannels(view.buffer<float>(),
                        shape.num_elements() / shape.dims.back(),
                        model_input.dims->data[model_input.dims->size - 1],
                        model_input.data.f);
    }
  }

  // Sized in full at once so that each output sits at its model position. The slots of repeated
  // outputs stay unfilled until the last loop.
  auto outputs = std::make_unique<std::vector<Tensor>>(output_shapes_.size());
  std::vector<size_t> copied;
  for (size_t j = 0; j < output_shapes_.size(); ++j) {
    // A repeated output is the same interpreter tensor, which can be bound to only one piece of
    // memory.
    if (output_first_[j] != j) continue;
    VELMORA_ASSIGN_OR_RETURN(
        Tensor tensor,
        pool_.Acquire(Tensor::ElementType::kFloat32, output_shapes_[j]));
    (*outputs)[j] = std::move(tensor);
    if (!bindings.Output(j, (*outputs)[j].GetCpuWriteView())) {
      // Remembered for later, because the interpreter's own memory holds this result only after
      // the model has run.
      copied.push_back(j);
    }
  }
  absl::Status status = interpreter.TryInvoke();
  if (!status.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        StageName(), ": running the model failed: ", status.message()));
  }
  for (size_t j : copied) {
    const TfLiteTensor& t = *interpreter.output_tensor(j);
    std::memcpy((*outputs)[j].GetCpuWriteView().data(), t.data.raw, t.bytes);
  }
  for (size_t j = 0; j < output_shapes_.size(); ++j) {
    // The first occurrence always comes earlier in the list, so its slot is already filled. With
    // {0, 1, 0}, slot 2 takes the tensor of slot 0.
    if (output_first_[j] != j) (*outputs)[j] = (*outputs)[output_first_[j]];
  }
  // The raw pointer passes ownership of the vector to the output stream, so it must not be used
  // after this.
  cc->Outputs().Tag(kTensorsTag).Add(outputs.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::Status InferenceCalculatorBase::Close(CalculatorContext* /*cc*/) {
  return Release();
}

absl::Status InferenceCalculatorBase::Release() {
  // The order matters: the idle list points into instances_, and the interpreters were built over
  // model_, so the model goes last. No lock is taken, so no Lease may be out when this runs.
  idle_.clear();
  instances_.clear();
  model_.reset();
  return absl::OkStatus();
}

}  // namespace kit
