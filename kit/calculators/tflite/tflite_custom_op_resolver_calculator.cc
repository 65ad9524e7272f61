/*
 * Builds a TensorFlow Lite op resolver once and hands it on as a side packet. GetContract admits a
 * single output port, tagged or untagged, and Open relies on that when it picks the port through
 * ResolverPort. With no input streams the stage has nothing to process, so Process only reports
 * the end.
 */
#include "kit/calculators/tflite/tflite_custom_op_resolver_calculator.h"

#include <memory>

#include "kit/calculators/tflite/tflite_custom_op_resolver_calculator.pb.h"
#include "kit/framework/calculator_registry.h"
#include "tflite/custom_ops.h"
#include "tflite/kernels/register.h"
#include "tflite/op_resolver.h"

namespace kit {
namespace {

constexpr char kOpResolverTag[] = "OP_RESOLVER";

OutputSidePacket& ResolverPort(CalculatorContext* cc) {
  return cc->OutputSidePackets().HasTag(kOpResolverTag)
             ? cc->OutputSidePackets().Tag(kOpResolverTag)
             : cc->OutputSidePackets().Index(0);
}

}  // namespace

absl::Status TfLiteCustomOpResolverCalculator::GetContract(
    CalculatorContract* cc) {
  const int tagged = cc->OutputSidePackets().NumEntries(kOpResolverTag);
  const int untagged = cc->OutputSidePackets().NumEntries("");
  // The total alone would let a port with another tag through: one port tagged FOO gives a total
  // of 1 but tagged + untagged = 0, and is refused.
  if (cc->OutputSidePackets().NumEntries() != 1 || tagged + untagged != 1 ||
      cc->Inputs().NumEntries() != 0 || cc->Outputs().NumEntries() != 0 ||
      cc->InputSidePackets().NumEntries() != 0) {
    return absl::InvalidArgumentError(
        "TfLiteCustomOpResolverCalculator needs exactly one output side "
        "packet, untagged or OP_RESOLVER, and no other ports.");
  }
  PacketType& port = tagged == 1 ? cc->OutputSidePackets().Tag(kOpResolverTag)
                                 : cc->OutputSidePackets().Index(0);
  port.Set<tflite::OpResolver>();
  return absl::OkStatus();
}

absl::Status TfLiteCustomOpResolverCalculator::Open(CalculatorContext* cc) {
  auto resolver = std::make_shared<tflite::ops::builtin::BuiltinOpResolver>();
  if (cc->Options<TfLiteCustomOpResolverCalculatorOptions>().use_gpu()) {
    tflite::AddGpuOnlyCustomOps(resolver.get());
  }
  // The packet is made under the base type that GetContract declared; the shared pointer still
  // destroys the object as the BuiltinOpResolver it was created as.
  ResolverPort(cc).Set(PacketFromShared<tflite::OpResolver>(
      std::shared_ptr<const tflite::OpResolver>(std::move(resolver))));
  return absl::OkStatus();
}

absl::Status TfLiteCustomOpResolverCalculator::Process(
    CalculatorContext* /*cc*/) {
  return StatusStop();
}

REGISTER_CALCULATOR(TfLiteCustomOpResolverCalculator);

}  // namespace kit
