// The library registers exactly the vocabulary a graph configuration may
// name: every stage, subgraph, stream handler and executor type, each under
// its kind, and nothing else. This executable registers no stage of its own.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_registry.h"
#include "kit/framework/executor.h"
#include "kit/framework/input_stream_handler.h"
#include "kit/framework/output_stream_handler.h"
#include "kit/framework/subgraph.h"

namespace kit {
namespace {

// One value per registry. The values key the map in RegisteredNames, and a failing check shows
// them as plain numbers, from 0 for calculators to 4 for executors.
enum class Kind {
  kCalculator,
  kSubgraph,
  kInputStreamHandler,
  kOutputStreamHandler,
  kExecutor
};

// A name together with the one registry it belongs in. A stage registered under the wrong kind is
// reported twice: as missing from its own kind and as unknown in the other.
struct Word {
  const char* name;
  Kind kind;
};

// Registering a new type means adding a row here and raising the count in the test.
// InferenceCalculator is listed as a subgraph, while its Metal and Cpu variants are calculators.
const Word kVocabulary[] = {
    {"VelmoraGpu", Kind::kSubgraph},
    {"VelmoraModelLoader", Kind::kSubgraph},
    {"SwitchContainer", Kind::kSubgraph},
    {"InferenceCalculator", Kind::kSubgraph},
    {"InferenceCalculatorMetal", Kind::kCalculator},
    {"InferenceCalculatorCpu", Kind::kCalculator},
    {"ImageToTensorCalculator", Kind::kCalculator},
    {"TfLiteCustomOpResolverCalculator", Kind::kCalculator},
    {"ImagePropertiesCalculator", Kind::kCalculator},
    {"TensorsToSegmentationCalculator", Kind::kCalculator},
    {"FromImageCalculator", Kind::kCalculator},
    {"ConstantSidePacketCalculator", Kind::kCalculator},
    {"LocalFileContentsCalculator", Kind::kCalculator},
    {"TfLiteModelCalculator", Kind::kCalculator},
    {"SwitchDemuxCalculator", Kind::kCalculator},
    {"SwitchMuxCalculator", Kind::kCalculator},
    {"FlowLimiterCalculator", Kind::kCalculator},
    {"RecolorCalculator", Kind::kCalculator},
    {"CallbackCalculator", Kind::kCalculator},
    {"CallbackWithHeaderCalculator", Kind::kCalculator},
    {"CallbackPacketCalculator", Kind::kCalculator},
    {"KitInternalSidePacketToPacketStreamCalculator", Kind::kCalculator},
    {"PacketGeneratorWrapperCalculator", Kind::kCalculator},
    {"DefaultInputStreamHandler", Kind::kInputStreamHandler},
    {"ImmediateInputStreamHandler", Kind::kInputStreamHandler},
    {"FixedSizeInputStreamHandler", Kind::kInputStreamHandler},
    {"InOrderOutputStreamHandler", Kind::kOutputStreamHandler},
    {"ThreadPoolExecutor", Kind::kExecutor},
};

// The test loops over this map, so a Kind without an entry here would have its rows in the table
// go unchecked.
std::map<Kind, std::vector<std::string>> RegisteredNames() {
  return {
      {Kind::kCalculator, CalculatorRegistry::Get().Names()},
      {Kind::kSubgraph, SubgraphRegistry::Get().Names()},
      {Kind::kInputStreamHandler, InputStreamHandlerRegistry::Get().Names()},
      {Kind::kOutputStreamHandler, OutputStreamHandlerRegistry::Get().Names()},
      {Kind::kExecutor, ExecutorRegistry::Get().Names()},
  };
}

TEST(RegistryTest, HoldsTheVocabularyAndNothingElse) {
  // The sets below would swallow a repeated row, so the count guards the table itself: 4
  // subgraphs, 19 calculators, 3 input handlers, 1 output handler and 1 executor make 28.
  ASSERT_EQ(std::size(kVocabulary), 28u);
  for (const auto& [kind, names] : RegisteredNames()) {
    std::set<std::string> expected;
    for (const Word& word : kVocabulary) {
      if (word.kind == kind) expected.insert(word.name);
    }
    SCOPED_TRACE(static_cast<int>(kind));
    // Order and repeats in the registry's list do not matter for the comparison, only which names
    // are present.
    const std::set<std::string> registered(names.begin(), names.end());
    // Differences are collected in both directions, so that a failure lists the exact names
    // instead of two long sets.
    std::vector<std::string> unknown;
    for (const std::string& name : registered) {
      if (expected.count(name) == 0) unknown.push_back(name);
    }
    std::vector<std::string> missing;
    for (const std::string& name : expected) {
      if (registered.count(name) == 0) missing.push_back(name);
    }
    // EXPECT rather than ASSERT lets one run report both lists for all five kinds.
    EXPECT_THAT(unknown, ::testing::IsEmpty()) << "registered but not in the "
                                                  "vocabulary, or of another "
                                                  "kind";
    EXPECT_THAT(missing, ::testing::IsEmpty()) << "in the vocabulary but not "
                                                  "registered";
  }
}

}  // namespace
}  // namespace kit
