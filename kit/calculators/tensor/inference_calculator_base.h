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
// (kit/util/resource_util.h) when the stage opens. num_threads > 0 sets the
// inference threads, otherwise DefaultInferenceThreads() applies; counts
// outside 0..kMaxExecutorThreads fail initialisation.
//
// A model_path is read with velmora::ReadRegularFile (a FIFO, a directory or
// a device fails Open naming it; a file found nowhere is refused as an
// empty model), counted against the run's memory budget, and shared with
// other readers of the same file (kit/util/shared_contents.h).
//
// Open builds the interpreter with the resolver, applies the delegate and
// allocates the tensors, then reserves in the run's memory budget
// (kit/framework/memory_budget.h) what the node holds from then on: the
// activation memory, the delegate's packed weights (counted as the model's
// size) and one frame's input and output tensors; past the budget, Open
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
// Threads: the interpreter is not thread-safe, so the stage processes one
// call at a time (SetProcessOneAtATime), on whatever worker thread the graph
// gives it. The interpreter is destroyed before the delegate, and both
// before the model.
#ifndef KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_BASE_H_
#define KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_BASE_H_

#include <memory>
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

// The inference thread count of a node whose options leave num_threads at 0:
// 1. The graph already overlaps its stages (2 frames in flight), and a
// second delegate thread buys little time for much CPU and a large risk:
//
// Measured with bench/calculators/inference_bench.cc on the ~100 MFLOP
// 256x256 encoder-decoder, the stage in a graph with 2 frames in flight and
// a 1280x720 recolour branch as other work, on a 15-vCPU machine shared with
// other jobs (load 8 to 27); medians of interleaved repetitions, time per
// frame at 1 / 2 / 4 threads, one line per run:
//   3.81 / 3.28 / 5.59 ms    3.75 / 4.39 / 7.78 ms
//   4.38 / 3.90 / 7.45 ms    3.34 / 3.42 / 2.31 ms
// Over every case and run (also without the branch, and the runtime alone),
// 2 threads took a median 0.93x the time of 1 (0.68x to 1.17x) for 1.6x to
// 1.9x the CPU time. 4 threads won only while the machine was quiet and were
// up to 2x slower, at 3x to 5x the CPU, once other work held the cores:
// every operator waits for all the delegate's pool threads. On a saturated
// machine (load 33 on 15 vCPUs) a 2-thread delegate took 45 ms per frame of
// the shipped skin-tone network, which takes well under 1 ms on one thread.
// A node that wants more sets num_threads.
int DefaultInferenceThreads();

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
  absl::Status BuildInterpreter(CalculatorContext* cc);
  absl::Status Release();

  // Destroyed in reverse order: interpreter, delegate, model.
  std::shared_ptr<const tflite::FlatBufferModel> model_;
  DelegatePtr delegate_{nullptr, nullptr};
  std::unique_ptr<tflite::Interpreter> interpreter_;

  std::vector<Tensor::Shape> output_shapes_;
  // For each output position, the first position with the same tensor.
  std::vector<size_t> output_first_;
  TensorPool pool_;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_TENSOR_INFERENCE_CALCULATOR_BASE_H_
