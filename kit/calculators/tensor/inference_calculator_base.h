// What InferenceCalculatorMetal and InferenceCalculatorCpu share: the ports,
// the model and resolver they take, the interpreter they build and how each
// frame's tensors go through it. The two stages differ only in the delegate
// they apply (inference_calculator_metal.h, inference_calculator_cpu.h).
//
// Ports:
//   input stream  TENSORS: std::vector<kit::Tensor>, one per model input, in
//                 model order (see inference_calculator_tensors.h for the
//                 shapes each input accepts)
//   output stream TENSORS: std::vector<kit::Tensor>, one float32 tensor per
//                 model output, shaped as that output, in model order, at the
//                 input's timestamp
//   input side packet MODEL: tflite::FlatBufferModel (TfLiteModelCalculator)
//   input side packet CUSTOM_OP_RESOLVER, optional: tflite::OpResolver
//                 (TfLiteCustomOpResolverCalculator); the built-in operators
//                 when absent
// Options (InferenceCalculatorOptions): exactly one of a MODEL side packet
// and a non-empty model_path must be given, else initialisation fails with
// "Either model as side packet or model path in options is required.". A
// model_path is resolved and read through the kit's file lookup
// (kit/util/resource_util.h) when the stage opens. num_threads and
// num_instances set the threads of each interpreter and the interpreters
// that run frames at once; what they leave at 0 comes from PlanInference
// on InferenceCores(). num_threads outside 0..kMaxExecutorThreads
// and num_instances outside 0..kMaxInferenceInstances fail initialisation.
//
// A model_path is read with velmora::ReadRegularFile (a FIFO, a directory or
// a device fails Open naming it; a file found nowhere is refused as an
// empty model), counted against the run's memory budget, and shared with
// other readers of the same file (kit/util/shared_contents.h).
//
// Open builds each interpreter with the resolver, applies its delegate and
// allocates its tensors, then reserves in the run's memory budget
// (kit/framework/memory_budget.h) what the node holds from then on: per
// interpreter, the activation memory, the delegate's packed weights (counted
// as the model's size) and one frame's input and output tensors; past the
// budget, Open
// fails with ResourceExhausted. A failed condition (FailedPrecondition)
// refuses: a model whose first input is affine-quantised, an output of more
// than 4 dimensions, an operator the resolver lacks, a delegate that does not
// take the model, and an operator left on the reference kernels that has no CPU
// implementation (the GPU-only custom operators without the GPU delegate).
//
// Process, per timestamp: no packet emits nothing (the timestamp offset is
// 0, so downstream bounds still advance); an empty tensor vector is a failed
// condition; a vector whose size, tensor types or shapes do not fit the
// model inputs is an InvalidArgument error naming them. Tensors travel
// without copies where the runtime allows: an input that matches its model
// input is bound to the interpreter in place (read, never written), and each
// output is written by the model straight into a kit::Tensor from the
// stage's TensorPool, so an output handed downstream is never overwritten by
// a later frame. Only a model input of fewer than 4 channels fed from a
// 4-channel tensor, and an output the interpreter cannot bind (an input
// passed through), are copied.
//
// Threads: an interpreter is not thread-safe, so each Process call takes an
// idle interpreter for itself (waiting for one when the node's configured
// max_in_flight exceeds the interpreters). Without a configured
// max_in_flight the node runs as many calls at once as it has interpreters,
// on whatever worker threads the graph gives it, and the runtime publishes
// their outputs in input order (a frame that finishes first waits for the
// one before it), so the stream downstream sees one output per input, in
// order, as with one interpreter. Each interpreter is destroyed before its
// delegate, and all before the model.
#ifndef KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_BASE_H_
#define KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_BASE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "kit/calculators/tensor/inference_calculator.pb.h"
#include "kit/framework/calculator_base.h"
#include "kit/gpu/tensor.h"
#include "kit/gpu/tensor_pool.h"
#include "tflite/delegate.h"
#include "tflite/interpreter.h"
#include "tflite/model.h"

namespace kit {

// How an inference stage spreads its frames over the cores: `instances`
// interpreters of the model, each running one frame at a time on its own
// delegate pool of `threads` threads (the calling thread included).
struct InferencePlan {
  int instances = 1;
  int threads = 1;
};

// The most interpreters a default plan keeps: the segmenter holds at most 2
// frames in flight, so a third would never have a frame to run.
inline constexpr int kDefaultMaxInferenceInstances = 2;
// The most threads a default plan gives each interpreter's delegate pool.
inline constexpr int kDefaultMaxInferenceThreads = 2;
// The most a node may ask for with num_instances.
inline constexpr int kMaxInferenceInstances = 16;

// The plan for a node's num_threads and num_instances (0: choose) on
// `free_cores` cores. By default frames run side by side, one interpreter
// per frame in flight (up to kDefaultMaxInferenceInstances), and the cores
// left over go to the interpreters' delegate pools, up to
// kDefaultMaxInferenceThreads each: interpreters side by side never wait
// for each other, and the delegate runs a frame's operators as chains over
// its pool, where a thread that loses its core holds up only the rows that
// read its own. Measured with bench/tflite/shipped_threads_bench on the fast
// square model, 4 cores of a 15-core machine shared with training runs, ms
// per frame (throughput), quiet / beside 3 busy processes on the same 4
// cores (one thread alone: 2.33-2.48 / 2.34-2.62):
//   2 interpreters x 1 thread   1.32-1.42 / 2.23-2.48
//   1 x 4 threads               0.77-0.86 / 2.74-2.96
//   2 x 2 threads               0.81-0.84 / 2.40-2.53
// Before the chains, 2 x 2 threads took 5.5 ms per frame beside the busy
// processes, so the default was one thread each; more than 2 threads each
// is not measured and not chosen.
InferencePlan PlanInference(int num_threads, int num_instances, int free_cores);
// The cores the inference stages plan for: the environment variable
// VELMORA_INFERENCE_THREADS when it holds a positive count (capped at
// kMaxExecutorThreads; anything else is ignored), otherwise the cores this
// process may use (velmora::FreeCores(): its affinity mask and control-group
// quota).
inline constexpr char kInferenceCoresVariable[] = "VELMORA_INFERENCE_THREADS";
int InferenceCores();
// PlanInference for a node without settings, on InferenceCores().
InferencePlan DefaultInferencePlan();

class InferenceCalculatorBase : public CalculatorBase {
 public:
  ~InferenceCalculatorBase() override;

  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) final;
  absl::Status Process(CalculatorContext* cc) final;
  absl::Status Close(CalculatorContext* cc) final;

 protected:
  using DelegatePtr =
      std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)>;

  // The stage's registered name, for messages.
  virtual const char* StageName() const = 0;
  // The delegate to apply with `num_threads` threads; a null DelegatePtr for
  // the reference kernels.
  virtual absl::StatusOr<DelegatePtr> CreateDelegate(
      const InferenceCalculatorOptions& options, int num_threads) = 0;

 private:
  absl::Status LoadModel(CalculatorContext* cc);
  absl::Status Release();

  // One interpreter with its delegate; destroyed interpreter first.
  struct Instance {
    DelegatePtr delegate{nullptr, nullptr};
    std::unique_ptr<tflite::Interpreter> interpreter;
  };
  // An idle instance, taken for one Process call and handed back after it.
  class Lease;

  absl::StatusOr<std::unique_ptr<Instance>> BuildInstance(
      CalculatorContext* cc, const InferencePlan& plan);
  absl::Status Run(CalculatorContext* cc, tflite::Interpreter& interpreter);

  // Destroyed in reverse order: the instances, then the model.
  std::shared_ptr<const tflite::FlatBufferModel> model_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::mutex idle_mutex_;
  std::condition_variable idle_changed_;
  std::vector<Instance*> idle_;

  std::vector<Tensor::Shape> output_shapes_;
  // For each output position, the first position with the same tensor.
  std::vector<size_t> output_first_;
  TensorPool pool_;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_BASE_H_
