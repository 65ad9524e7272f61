// The one instance of each registry, in the shared library.
#include <iostream>

#include "kit/framework/calculator_registry.h"
#include "kit/framework/executor.h"
#include "kit/framework/input_stream_handler.h"
#include "kit/framework/output_stream_handler.h"
#include "kit/framework/subgraph.h"

namespace kit {

// A static registration has no caller to take a status, so the failure is printed and the bool
// initialises the registering constant.
bool ReportRegistration(const absl::Status& status) {
  if (!status.ok()) std::cerr << "kit registry: " << status.message() << "\n";
  return status.ok();
}

NameRegistry<CalculatorEntry>& CalculatorRegistry::Get() {
  // Built on first use, because registrations run during static initialisation, whose order across
  // source files is not fixed. It is never deleted, so it stays usable while other statics are
  // destroyed.
  static auto* registry = new NameRegistry<CalculatorEntry>();
  return *registry;
}

NameRegistry<SubgraphFactory>& SubgraphRegistry::Get() {
  static auto* registry = new NameRegistry<SubgraphFactory>();
  return *registry;
}

absl::Status SubgraphRegistry::RegisterConfig(
    const CalculatorGraphConfig& config) {
  if (config.type().empty()) {
    return absl::InvalidArgumentError(
        "A subgraph configuration needs a type to be registered under.");
  }
  // The factory owns this copy, so the caller's config may go away. Lookup returns factories by
  // value, and sharing keeps those copies cheap; the configuration itself is copied for each
  // ProtoSubgraph made.
  auto shared = std::make_shared<const CalculatorGraphConfig>(config);
  return Get().Register(config.type(), [shared] {
    return std::make_unique<ProtoSubgraph>(*shared);
  });
}

NameRegistry<InputStreamHandlerFactory>& InputStreamHandlerRegistry::Get() {
  static auto* registry = new NameRegistry<InputStreamHandlerFactory>();
  return *registry;
}

NameRegistry<OutputStreamHandlerFactory>& OutputStreamHandlerRegistry::Get() {
  static auto* registry = new NameRegistry<OutputStreamHandlerFactory>();
  return *registry;
}

NameRegistry<ExecutorFactory>& ExecutorRegistry::Get() {
  static auto* registry = new NameRegistry<ExecutorFactory>();
  return *registry;
}

absl::Status StatusStop() { return absl::OutOfRangeError("kit::StatusStop"); }

// Both code and text must match, so other OutOfRange errors do not count as a stop; a stop status
// whose message was extended is no longer recognised.
bool IsStatusStop(const absl::Status& status) {
  return status.code() == absl::StatusCode::kOutOfRange &&
         status.message() == "kit::StatusStop";
}

}  // namespace kit
