/*
 * Pairs each packet of one stream with the first packet seen on another and passes both to a
 * function. Open fetches and checks that function. Process stores the header in header_ before it
 * looks at the input, so later calls depend on what an earlier one kept.
 */
#include "kit/calculators/util/callback_with_header_calculator.h"

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_registry.h"

namespace kit {
namespace {

constexpr char kInputTag[] = "INPUT";
constexpr char kHeaderTag[] = "HEADER";
constexpr char kCallbackTag[] = "CALLBACK";

}  // namespace

absl::Status CallbackWithHeaderCalculator::GetContract(CalculatorContract* cc) {
  cc->Inputs().Tag(kInputTag).SetAny();
  cc->Inputs().Tag(kHeaderTag).SetAny();
  cc->InputSidePackets().Tag(kCallbackTag).Set<PacketWithHeaderCallback>();
  // The header is kept from call to call, and the callback sees one packet
  // at a time.
  cc->SetProcessOneAtATime();
  return absl::OkStatus();
}

absl::Status CallbackWithHeaderCalculator::Open(CalculatorContext* cc) {
  callback_ =
      cc->InputSidePackets().Tag(kCallbackTag).Get<PacketWithHeaderCallback>();
  // Calling an empty std::function throws std::bad_function_call, so it is refused before the
  // first packet.
  if (!callback_) {
    return absl::InvalidArgumentError(
        "CallbackWithHeaderCalculator: the CALLBACK side packet holds an empty "
        "function.");
  }
  return absl::OkStatus();
}

absl::Status CallbackWithHeaderCalculator::Process(CalculatorContext* cc) {
  const InputStreamShard& header = cc->Inputs().Tag(kHeaderTag);
  // Taking the header first lets both arrive together: HEADER and INPUT at 10 work, while INPUT at
  // 5 with HEADER at 10 fails at 5.
  if (header_.IsEmpty() && !header.IsEmpty()) header_ = header.Value();
  const InputStreamShard& input = cc->Inputs().Tag(kInputTag);
  if (input.IsEmpty()) return absl::OkStatus();
  if (header_.IsEmpty()) {
    return absl::FailedPreconditionError(
        absl::StrCat("CallbackWithHeaderCalculator: packet at ",
                     cc->InputTimestamp().DebugString(),
                     " on INPUT came before any packet on HEADER."));
  }
  callback_(input.Value(), header_);
  return absl::OkStatus();
}

REGISTER_CALCULATOR(CallbackWithHeaderCalculator);

}  // namespace kit
