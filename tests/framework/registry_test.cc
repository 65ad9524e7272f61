// The framework's own registered vocabulary: stream handlers and executor
// types, and the registry's lookup failure.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kit/framework/calculator_registry.h"
#include "kit/framework/executor.h"
#include "kit/framework/input_stream_handler.h"
#include "kit/framework/output_stream_handler.h"
#include "kit/framework/subgraph.h"

namespace kit {
namespace {

// Whole lists are compared, so the order of the names counts as well, and a handler or executor
// added to the framework fails this test until it is listed here.
TEST(RegistryTest, FrameworkRegistersExactlyItsHandlersAndExecutor) {
  EXPECT_EQ(InputStreamHandlerRegistry::Get().Names(),
            std::vector<std::string>({"DefaultInputStreamHandler",
                                      "FixedSizeInputStreamHandler",
                                      "ImmediateInputStreamHandler"}));
  EXPECT_EQ(OutputStreamHandlerRegistry::Get().Names(),
            std::vector<std::string>({"InOrderOutputStreamHandler"}));
  EXPECT_EQ(ExecutorRegistry::Get().Names(),
            std::vector<std::string>({"ThreadPoolExecutor"}));
  EXPECT_FALSE(InputStreamHandlerRegistry::Get().IsRegistered(
      "SyncSetInputStreamHandler"));
}

TEST(RegistryTest, LookupFailureNamesTheObject) {
  // The empty name takes the same path as an unknown one: the message then simply ends after
  // "name: ".
  for (std::string name : {"NoSuchThing", ""}) {
    EXPECT_EQ(CalculatorRegistry::Get().Lookup(name).status().message(),
              "No registered object with name: " + name);
    EXPECT_EQ(SubgraphRegistry::Get().Lookup(name).status().code(),
              absl::StatusCode::kNotFound);
  }
}

TEST(RegistryTest, SecondRegistrationOfANameIsRefusedAndTheFirstKept) {
  // A registry of its own, so the shared ones behind Get() are not touched. The two registrations
  // carry different values, 1 and 2, so the lookup at the end tells which of them was kept.
  NameRegistry<int> registry;
  EXPECT_TRUE(registry.Register("one", 1).ok());
  EXPECT_EQ(registry.Register("one", 2).code(),
            absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(*registry.Lookup("one"), 1);
}

}  // namespace
}  // namespace kit
