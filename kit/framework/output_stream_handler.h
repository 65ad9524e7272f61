// Output stream handlers: the policy that orders what a node's invocations
// emit before it is published downstream.
//
// The one registered handler, "InOrderOutputStreamHandler", publishes the
// outputs of a node's invocations in the order of their input timestamps,
// also when the node runs several invocations at once (max_in_flight > 1):
// an invocation that finishes early waits for the ones before it. A handler
// is created per node and used under that node's lock only.
#ifndef KIT_FRAMEWORK_OUTPUT_STREAM_HANDLER_H_
#define KIT_FRAMEWORK_OUTPUT_STREAM_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "kit/framework/calculator_options.pb.h"
#include "kit/framework/registry.h"

namespace kit {

class OutputStreamHandler {
 public:
  virtual ~OutputStreamHandler() = default;

  virtual absl::Status Initialize(const CalculatorOptions& /*options*/) {
    return absl::OkStatus();
  }

  // Invocations are numbered 0, 1, 2, ... in the order their inputs were
  // taken. Called when invocation `sequence` has finished; appends to
  // `publishable` the sequence numbers whose outputs may be published now,
  // in publishing order.
  virtual void OnInvocationDone(uint64_t sequence,
                                std::vector<uint64_t>* publishable) = 0;
};

using OutputStreamHandlerFactory =
    std::function<std::unique_ptr<OutputStreamHandler>()>;

class OutputStreamHandlerRegistry {
 public:
  static NameRegistry<OutputStreamHandlerFactory>& Get();

  template <class T>
  static bool Register(const std::string& name) {
    return ReportRegistration(
        Get().Register(name, [] { return std::make_unique<T>(); }));
  }
};

}  // namespace kit

#define REGISTER_OUTPUT_STREAM_HANDLER(Class)                            \
  [[maybe_unused]] __attribute__((used)) static const bool               \
  KIT_REGISTRY_CONCAT(kit_output_stream_handler_registered_, __LINE__) = \
      ::kit::OutputStreamHandlerRegistry::Register<Class>(#Class)

#endif  // KIT_FRAMEWORK_OUTPUT_STREAM_HANDLER_H_
