/*
 * Registers a stage whose contract check has no successful outcome, so a graph that holds it is
 * refused before any frame runs.
 */
#include "kit/calculators/core/packet_generator_wrapper_calculator.h"

#include "absl/strings/str_cat.h"
#include "kit/calculators/core/packet_generator_wrapper_calculator.pb.h"
#include "kit/framework/calculator_registry.h"

namespace kit {

absl::Status PacketGeneratorWrapperCalculator::GetContract(
    CalculatorContract* cc) {
  const auto& options = cc->Options<PacketGeneratorWrapperCalculatorOptions>();
  // Tested first, so that a nameless node is told about its options instead of getting a lookup
  // error that quotes an empty name.
  if (options.packet_generator().empty()) {
    return absl::InvalidArgumentError(
        "PacketGeneratorWrapperCalculator needs the name of a packet "
        "generator in its options.");
  }
  return absl::NotFoundError(absl::StrCat(
      "PacketGeneratorWrapperCalculator: no packet generator is registered "
      "under the name \"",
      options.packet_generator(), "\" (this library registers none)."));
}

// GetContract fails on both of its paths, so an accepted graph has no node that gets here.
absl::Status PacketGeneratorWrapperCalculator::Process(
    CalculatorContext* /*cc*/) {
  return StatusStop();
}

REGISTER_CALCULATOR(PacketGeneratorWrapperCalculator);

}  // namespace kit
