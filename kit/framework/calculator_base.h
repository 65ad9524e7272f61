// CalculatorBase: the base class of every stage.
//
// A stage class declares
//   static absl::Status GetContract(CalculatorContract* cc);
// and overrides Process (and Open and Close where needed), then registers
// itself with REGISTER_CALCULATOR(ClassName) (calculator_registry.h).
//
// Life of a stage object: created at StartRun, Open once all its input side
// packets exist, Process for each ready input timestamp, Close once its
// inputs are done (or when the run stops after Open succeeded), destroyed
// when the run ends. The runtime calls one method at a time on an object
// unless the node sets max_in_flight above 1, in which case Process may run
// on several threads at once and must be thread-safe; a stage that is not
// says so with CalculatorContract::SetProcessOneAtATime().
//
// Returning an error from any method puts the graph into its error state.
// A source stage (one without input streams) returns StatusStop() from
// Process when it has nothing more to emit.
#ifndef KIT_FRAMEWORK_CALCULATOR_BASE_H_
#define KIT_FRAMEWORK_CALCULATOR_BASE_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_context.h"
#include "kit/framework/calculator_contract.h"

namespace kit {

class CalculatorBase {
 public:
  virtual ~CalculatorBase() = default;
  virtual absl::Status Open(CalculatorContext* /*cc*/) {
    return absl::OkStatus();
  }
  virtual absl::Status Process(CalculatorContext* cc) = 0;
  virtual absl::Status Close(CalculatorContext* /*cc*/) {
    return absl::OkStatus();
  }
};

// Returned by a source stage's Process to end its stream: an OutOfRange
// status with the message "kit::StatusStop". Not an error of the graph.
absl::Status StatusStop();
bool IsStatusStop(const absl::Status& status);

}  // namespace kit

#endif  // KIT_FRAMEWORK_CALCULATOR_BASE_H_
