// Subgraphs: registered names that stand for a whole graph configuration.
//
// A node whose `calculator` names a registered subgraph is replaced, at graph
// initialisation, by the nodes of the configuration that the subgraph's
// GetConfig returns for that node:
//  - the subgraph's graph-level input_stream, output_stream,
//    input_side_packet and output_side_packet entries are matched by tag and
//    index with the calling node's entries; inside, those names become the
//    calling node's names;
//  - every other stream, side packet and node name inside gets a prefix
//    unique to the calling node, so it cannot meet a name of the enclosing
//    graph;
//  - a subgraph input (stream or side packet) that the calling node leaves
//    unconnected is removed from every inner node, with its
//    input_stream_info;
//  - a calling-node entry whose tag the subgraph does not declare fails with
//    "Tag \"TAG\" does not exist in the subgraph config.".
// Inner nodes may name further subgraphs; expansion repeats until none is
// left (a node that repeats an enclosing expansion, with the same type and
// options, would expand into itself for ever and is an error). Inner nodes keep
// everything else they carry (options, input stream handlers, executors,
// input_stream_info), so a subgraph can produce nodes with explicit input
// stream handlers. GetConfig is called on the thread that initialises the
// graph; a new Subgraph object is created for every expansion.
#ifndef KIT_FRAMEWORK_SUBGRAPH_H_
#define KIT_FRAMEWORK_SUBGRAPH_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_options_util.h"
#include "kit/framework/registry.h"

namespace kit {

class Subgraph {
 public:
  virtual ~Subgraph() = default;
  virtual absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& calling_node) = 0;

  // The calling node's options extension of type T.
  template <class T>
  static const T& GetOptions(const CalculatorGraphConfig::Node& calling_node) {
    return ::kit::GetOptions<T>(calling_node.options());
  }
};

// A subgraph that always returns the same configuration.
class ProtoSubgraph : public Subgraph {
 public:
  explicit ProtoSubgraph(CalculatorGraphConfig config)
      : config_(std::move(config)) {}
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& /*calling_node*/) override {
    return config_;
  }

 private:
  CalculatorGraphConfig config_;
};

using SubgraphFactory = std::function<std::unique_ptr<Subgraph>()>;

class SubgraphRegistry {
 public:
  static NameRegistry<SubgraphFactory>& Get();

  template <class T>
  static bool Register(const std::string& name) {
    return ReportRegistration(
        Get().Register(name, [] { return std::make_unique<T>(); }));
  }
  // Registers a fixed configuration under its `type`.
  static absl::Status RegisterConfig(const CalculatorGraphConfig& config);
};

}  // namespace kit

// Registers `name` (a string) for the Subgraph class `Class`.
#define REGISTER_SUBGRAPH_AS(name, Class)                   \
  [[maybe_unused]] __attribute__((used)) static const bool  \
  KIT_REGISTRY_CONCAT(kit_subgraph_registered_, __LINE__) = \
      ::kit::SubgraphRegistry::Register<Class>(name)

#define REGISTER_SUBGRAPH(Class) REGISTER_SUBGRAPH_AS(#Class, Class)

#endif  // KIT_FRAMEWORK_SUBGRAPH_H_
