// "BenchPassThroughCalculator": forwards every packet of its one input to its
// one output, the cheapest stage a benchmark graph can be made of. Linked
// into the framework benchmarks, which register it by linking this file.
#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_registry.h"

namespace kit {
namespace {

class BenchPassThroughCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(BenchPassThroughCalculator);

}  // namespace
}  // namespace kit
