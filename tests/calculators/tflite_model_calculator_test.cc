// The model-loading stages: TfLiteModelCalculator builds the model over the
// blob's own bytes and keeps the blob alive, copies only misaligned bytes,
// and refuses what is not a model with its one message;
// TfLiteCustomOpResolverCalculator emits the built-in resolver, with the
// GPU-only custom operators exactly when use_gpu is set.
#include "kit/calculators/tflite/tflite_model_calculator.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/calculators/graph_runner.h"
#include "tests/calculators/inference_test_models.h"
#include "tflite/custom_ops.h"
#include "tflite/model.h"
#include "tflite/op_resolver.h"

namespace kit::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// BuildModelOverBlob returns exactly this text. Through a graph the same text comes last, after
// what the graph puts in front of it.
constexpr char kLoadFailed[] = "Failed to load TfLite model from blob.";

// Ends after the node so that LoadThroughGraph can append the text that turns the side packet
// "model" into a stream.
const char kModelGraph[] = R"pb(
  input_side_packet: "blob"
  node {
    calculator: "TfLiteModelCalculator"
    input_side_packet: "MODEL_BLOB:blob"
    output_side_packet: "MODEL:model"
  }
)pb";

// The MODEL side packet of a graph run over `blob`, or the run's status.
absl::StatusOr<Packet> LoadThroughGraph(const Packet& blob) {
  // The runner collects streams and not side packets, so MODEL is read back through the stream
  // "out". A failed run gives its own status unchanged.
  GraphRunner runner;
  absl::Status status =
      runner.Run(absl::StrCat(kModelGraph, SidePacketAsStream("model", "out")),
                 {"out"}, {{"blob", blob}});
  if (!status.ok()) return status;
  std::vector<Packet> packets = runner.Packets("out");
  // Any count other than one is turned into an error, so a caller that gets a value has the one
  // model packet.
  if (packets.size() != 1) return absl::InternalError("no model packet");
  return packets[0];
}

TEST(TfLiteModelCalculatorTest, BuildsTheModelOverTheBlobsBytes) {
  // The packet stays in this scope, so the address of its bytes can still be compared after the
  // run.
  const Packet blob = MakePacket<std::string>(TinyModel());
  absl::StatusOr<Packet> model = LoadThroughGraph(blob);
  ASSERT_TRUE(model.ok()) << model.status();
  ASSERT_TRUE(model->Has<tflite::FlatBufferModel>()) << model->TypeName();
  const auto& m = model->Get<tflite::FlatBufferModel>();
  // Equal addresses, not just equal contents, show that the model reads the blob's own storage.
  EXPECT_EQ(m.data(), blob.Get<std::string>().data())
      << "the bytes were copied";
  EXPECT_EQ(m.size(), blob.Get<std::string>().size());
}

TEST(TfLiteModelCalculatorTest, TheModelKeepsTheBlobAliveAndThenReleasesIt) {
  // A weak pointer watches the string without keeping it alive, so expired() tells whether anyone
  // else still holds it.
  std::weak_ptr<const std::string> bytes;
  Packet model;
  {
    const Packet blob = MakePacket<std::string>(TinyModel());
    // The shared pointer that Share gives is a temporary and is gone after this statement, so the
    // test itself adds no lasting owner.
    bytes = *blob.Share<std::string>();
    absl::StatusOr<Packet> loaded = LoadThroughGraph(blob);
    ASSERT_TRUE(loaded.ok()) << loaded.status();
    model = *loaded;
  }
  // The graph and every other holder of the blob are gone.
  ASSERT_FALSE(bytes.expired()) << "the model outlives its bytes";
  EXPECT_EQ(model.Get<tflite::FlatBufferModel>().data(), bytes.lock()->data());
  // Drops the last model packet. The blob must go with it, otherwise each loaded model would keep
  // its bytes for good.
  model = Packet();
  EXPECT_TRUE(bytes.expired()) << "the blob is never released";
}

TEST(TfLiteModelCalculatorTest, RefusesWhatIsNotAModelWithItsMessage) {
  // Half of a real model starts with genuine model bytes, so looking at the beginning alone would
  // not be enough to refuse it.
  std::string truncated = TinyModel();
  truncated.resize(truncated.size() / 2);
  for (const std::string& bytes :
       {std::string(), std::string("garbage bytes, not a model at all"),
        truncated}) {
    SCOPED_TRACE(absl::StrCat(bytes.size(), " bytes"));
    absl::StatusOr<Packet> model =
        LoadThroughGraph(MakePacket<std::string>(bytes));
    ASSERT_FALSE(model.ok());
    // Through the graph the message gains a prefix that names Calculator::Open(), so only its end
    // is compared. The direct call below must return the bare text.
    EXPECT_THAT(std::string(model.status().message()), EndsWith(kLoadFailed));
    EXPECT_THAT(model.status().message(), HasSubstr("Calculator::Open()"));
    absl::StatusOr<std::shared_ptr<const tflite::FlatBufferModel>> direct =
        BuildModelOverBlob(MakePacket<std::string>(bytes));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.status().message(), kLoadFailed);
  }
}

// The standard allocator never gives std::string misaligned storage, so the
// copying path is reached through the byte-level entry point.
TEST(TfLiteModelCalculatorTest, CopiesMisalignedBytesOnlyAndDropsTheOwner) {
  const std::string model = TinyModel();
  // The search for an address with remainder 1 modulo 4 moves `base` by at most 3 bytes, so the 16
  // spare bytes leave room for the whole model behind it.
  auto storage = std::make_shared<std::vector<char>>(model.size() + 16);
  char* base = storage->data();
  while (reinterpret_cast<std::uintptr_t>(base) % 4 != 1) ++base;
  std::memcpy(base, model.data(), model.size());
  // Watches the storage, so that the release of the last owner can be seen below.
  std::weak_ptr<std::vector<char>> owner = storage;

  auto misaligned = BuildModelOverBytes(base, model.size(), storage);
  // After this, only the result of BuildModelOverBytes could still hold the storage.
  storage.reset();
  ASSERT_TRUE(misaligned.ok()) << misaligned.status();
  EXPECT_NE((*misaligned)->data(), base);
  // The copy must be aligned to 16 bytes, more than the 4 that the chosen start address violates.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*misaligned)->data()) % 16, 0u);
  EXPECT_EQ(std::memcmp((*misaligned)->data(), model.data(), model.size()), 0);
  // A copied model no longer needs the caller's bytes, so their owner must be let go at once and
  // not when the model dies.
  EXPECT_TRUE(owner.expired()) << "the copy still holds the caller's bytes";
}

// `port` is given with or without the OP_RESOLVER tag, and both forms must work. `custom_ops` says
// whether the three custom operators must be found.
struct ResolverCase {
  const char* name;
  const char* port;     // the output side packet entry
  const char* options;  // TfLiteCustomOpResolverCalculatorOptions fields
  bool custom_ops;
};

void PrintTo(const ResolverCase& c, std::ostream* os) { *os << c.name; }

class OpResolverTest : public ::testing::TestWithParam<ResolverCase> {};

TEST_P(OpResolverTest, HoldsTheBuiltinsAndTheCustomOpsOnlyForTheGpu) {
  const ResolverCase& c = GetParam();
  const std::string config = absl::StrCat(
      "node { calculator: \"TfLiteCustomOpResolverCalculator\" "
      "output_side_packet: \"",
      c.port,
      "\" options { [kit.TfLiteCustomOpResolverCalculatorOptions.ext] { ",
      c.options, " } } }\n", SidePacketAsStream("resolver", "out"));
  GraphRunner runner;
  ASSERT_TRUE(runner.Run(config, {"out"}).ok());
  std::vector<Packet> packets = runner.Packets("out");
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(packets[0].Has<tflite::OpResolver>()) << packets[0].TypeName();
  const auto& resolver = packets[0].Get<tflite::OpResolver>();
  // The built-in operators must be there in every case, with the GPU option or without it.
  EXPECT_NE(resolver.FindOp(tflite::BuiltinOperator_CONV_2D, 1), nullptr);
  for (const char* op :
       {tflite::kMaxPoolingWithArgmax2D, tflite::kMaxUnpooling2D,
        tflite::kConvolution2DTransposeBias}) {
    const TfLiteRegistration* reg = resolver.FindOp(op, 1);
    if (!c.custom_ops) {
      EXPECT_EQ(reg, nullptr) << op;
      // Without the custom operators there is no registration to look into, so the checks below
      // would read through a null pointer.
      continue;
    }
    ASSERT_NE(reg, nullptr) << op;
    // The operator is known to the resolver, so a model that uses it can be resolved, but a null
    // invoke shows that there is no CPU code behind it.
    EXPECT_EQ(reg->invoke, nullptr) << op << " claims a CPU implementation";
    // Registered for version 1 alone; a request for version 2 must not fall back to it.
    EXPECT_EQ(resolver.FindOp(op, 2), nullptr) << op << " at version 2";
  }
}

// The last row sets no option and expects no custom operators, so use_gpu is off by default. The
// names become part of the test names, which is why they use underscores and no spaces.
INSTANTIATE_TEST_SUITE_P(
    Ports, OpResolverTest,
    ::testing::Values(
        ResolverCase{"untagged_gpu", "resolver", "use_gpu: true", true},
        ResolverCase{"tagged_gpu", "OP_RESOLVER:resolver", "use_gpu: true",
                     true},
        ResolverCase{"untagged_cpu", "resolver", "use_gpu: false", false},
        ResolverCase{"without_options", "resolver", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kit::testing
