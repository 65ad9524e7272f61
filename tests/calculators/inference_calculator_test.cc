// The inference subgraph and stages: which stage InferenceCalculator
// expands to, the model-source check at initialisation, outputs against the
// reference kernels (order, shapes, several frames in flight kept intact),
// the 3-of-4-channel input rule, what Open and Process refuse, the GPU-only
// custom operators, and timestamps without tensors.
#include "kit/calculators/tensor/inference_calculator.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator_registry.h"
#include "kit/framework/executor.h"
#include "tests/calculators/graph_runner.h"
#include "tests/calculators/inference_test_models.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kMissingModel[] =
    "Either model as side packet or model path in options is required.";

// Passes its input on at even timestamps only, and emits nothing at odd
// ones (the bound still advances: offset 0), as a converter that sometimes
// has no tensor would.
class EvenTimestampsCalculator : public CalculatorBase {
 public:
  // The output takes the type of the input, so the stage can carry tensor vectors without naming
  // them.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // Of timestamps 0 to 3, packets 0 and 2 pass; 1 and 3 leave only the advanced bound behind.
    if (cc->InputTimestamp().Value() % 2 == 0) {
      cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(EvenTimestampsCalculator);

// Emits, at every timestamp both inputs have settled, how many of them hold
// a packet.
class CountPresentCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Inputs().Index(1).SetAny();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // An input can be empty here when its stream has settled the timestamp without a packet. With
    // one input present and the other empty the result is 1.
    const int present = (cc->Inputs().Index(0).IsEmpty() ? 0 : 1) +
                        (cc->Inputs().Index(1).IsEmpty() ? 0 : 1);
    // Ownership of the new int passes to the output stream. One value is emitted per call, so the
    // collected list has one entry per settled timestamp.
    cc->Outputs().Index(0).Add(new int(present), cc->InputTimestamp());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(CountPresentCalculator);

// The model stages and one inference node named `stage` (the subgraph or a
// concrete stage) with `options` (InferenceCalculatorOptions fields), from
// stream "in" to stream "out"; "in" is not declared as a graph input.
std::string InferenceGraph(const std::string& stage, const std::string& options,
                           bool use_gpu_resolver = true) {
  // The placeholders are replaced in the text before it is parsed, so `options` must be valid
  // text-format fields or empty. The inference node comes third, and the expansion tests rely on
  // that position. Leaving "in" undeclared lets a caller either declare it as a graph input or
  // produce it from another node.
  return absl::StrReplaceAll(
      R"pb(
        input_side_packet: "blob"
        node {
          calculator: "TfLiteModelCalculator"
          input_side_packet: "MODEL_BLOB:blob"
          output_side_packet: "MODEL:model"
        }
        node {
          calculator: "TfLiteCustomOpResolverCalculator"
          output_side_packet: "op_resolver"
          options {
            [kit.TfLiteCustomOpResolverCalculatorOptions.ext] { use_gpu: $GPU }
          }
        }
        node {
          calculator: "$STAGE"
          input_stream: "TENSORS:in"
          output_stream: "TENSORS:out"
          input_side_packet: "MODEL:model"
          input_side_packet: "CUSTOM_OP_RESOLVER:op_resolver"
          options {
            [kit.InferenceCalculatorOptions.ext] { $OPTIONS }
          }
        }
      )pb",
      {{"$GPU", use_gpu_resolver ? "true" : "false"},
       {"$STAGE", stage},
       {"$OPTIONS", options}});
}

// Kept apart from InferenceGraph because the test for timestamps without tensors fills "in" from a
// calculator, and a stream can have only one source.
std::string WithGraphInput(const std::string& config) {
  return absl::StrCat("input_stream: \"in\"\n", config);
}

// Runs `frames` (one tensor vector each, at timestamps 0, 1, ...) through a
// graph whose input is "in" and returns the output vectors, or the run's
// status.
absl::StatusOr<std::vector<std::vector<Tensor>>> RunFrames(
    const std::string& config, const std::string& model,
    const std::vector<std::vector<Tensor>>& frames) {
  // Each step runs only while the status is still OK, but Finish is called in any case, so a
  // failure on the way also ends the run properly.
  GraphRunner runner;
  absl::Status status = runner.Initialize(WithGraphInput(config), {"out"});
  if (status.ok()) {
    // The model always travels as the "blob" side packet, even for a graph that declares no such
    // input, as in the model_path test.
    status = runner.Start({{"blob", MakePacket<std::string>(model)}});
  }
  for (size_t t = 0; status.ok() && t < frames.size(); ++t) {
    status = runner.graph().AddPacketToInputStream(
        "in", MakePacket<std::vector<Tensor>>(frames[t]).At(
                  Timestamp(static_cast<int64_t>(t))));
  }
  absl::Status finished = runner.Finish();
  // The run's own error goes first: once a stage has failed, a refused packet is only a
  // consequence and would hide the cause. The earlier status matters when finishing itself reports
  // nothing.
  if (!finished.ok()) return finished;
  if (!status.ok()) return status;
  return runner.Values<std::vector<Tensor>>("out");
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want,
                float tolerance) {
  // The sizes must agree before the loop indexes `want` by the length of `got`. The loop then
  // stops at the first element out of tolerance.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance) << "element " << i;
  }
}

// --- Expansion --------------------------------------------------------

// The calculators of the expanded configuration.
std::vector<std::string> ExpandedStages(const std::string& options) {
  // Reads the configuration back after initialisation, when subgraph nodes have been replaced by
  // the stages they expand to. The graph is never started, so no model is needed. On failure the
  // list is empty.
  GraphRunner runner;
  absl::Status status = runner.Initialize(
      WithGraphInput(InferenceGraph("InferenceCalculator", options)), {});
  EXPECT_TRUE(status.ok()) << status;
  std::vector<std::string> stages;
  if (!status.ok()) return stages;
  for (const auto& node : runner.graph().Config().node()) {
    stages.push_back(node.calculator());
  }
  return stages;
}

// The first check compares the whole list, which also shows that the model and resolver nodes stay
// as they are. The other two look at the last entry, where the inference node stands.
TEST(InferenceExpansionTest, PicksMetalByDefaultAndCpuForTheTfliteDelegate) {
  EXPECT_THAT(
      ExpandedStages(""),
      ElementsAre("TfLiteModelCalculator", "TfLiteCustomOpResolverCalculator",
                  "InferenceCalculatorMetal"));
  EXPECT_EQ(ExpandedStages("delegate { gpu {} }").back(),
            "InferenceCalculatorMetal");
  EXPECT_EQ(ExpandedStages("delegate { tflite {} }").back(),
            "InferenceCalculatorCpu");
}

TEST(InferenceExpansionTest, TheStageKeepsTheNodesPortsAndOptions) {
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize(WithGraphInput(InferenceGraph(
                                  "InferenceCalculator",
                                  "num_threads: 3 delegate { gpu { "
                                  "allow_precision_loss: false } }")),
                              {})
                  .ok());
  // Index 2 is the inference node, after the model and resolver nodes.
  const auto& node = runner.graph().Config().node(2);
  EXPECT_THAT(node.input_stream(), ElementsAre("TENSORS:in"));
  EXPECT_THAT(node.output_stream(), ElementsAre("TENSORS:out"));
  EXPECT_THAT(node.input_side_packet(),
              ElementsAre("MODEL:model", "CUSTOM_OP_RESOLVER:op_resolver"));
  // One top-level field and one nested in the delegate are checked, so an expansion that copied
  // only part of the options would be noticed.
  const auto& options =
      node.options().GetExtension(InferenceCalculatorOptions::ext);
  EXPECT_EQ(options.num_threads(), 3);
  EXPECT_FALSE(options.delegate().gpu().allow_precision_loss());
}

// One selection: the options as text, the calculators to pretend are registered, and the stage
// that must come out.
struct SelectionCase {
  const char* name;
  const char* options;
  std::set<std::string> registered;
  std::optional<std::string> stage;  // unset: no implementation
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class InferenceSelectionTest : public ::testing::TestWithParam<SelectionCase> {
};

TEST_P(InferenceSelectionTest, TakesTheFirstRegisteredCandidate) {
  const SelectionCase& c = GetParam();
  InferenceCalculatorOptions options;
  ASSERT_TRUE(
      google::protobuf::TextFormat::ParseFromString(c.options, &options));
  // The predicate replaces the real registry with the case's own set, so the result does not
  // depend on which calculators are linked into the test. count() gives 0 or 1, which converts to
  // the bool wanted.
  absl::StatusOr<std::string> stage = SelectInferenceCalculator(
      options,
      [&](const std::string& name) { return c.registered.count(name); });
  if (c.stage) {
    ASSERT_TRUE(stage.ok()) << stage.status();
    EXPECT_EQ(*stage, *c.stage);
  } else {
    // The streamed value is evaluated only if the assertion fails, and in that case `stage` does
    // hold a name.
    ASSERT_FALSE(stage.ok()) << *stage;
    EXPECT_THAT(stage.status().message(),
                HasSubstr("no implementation available"));
  }
}

// With several candidates registered the order of preference decides, so Gl wins over Cpu. A gpu
// delegate may end up on the CPU stage, but a tflite delegate must not end up on a GPU stage: with
// only Metal and Gl registered it has to fail. The case names become part of the test names, which
// is why they consist of letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Registries, InferenceSelectionTest,
    ::testing::Values(
        SelectionCase{"gl_before_cpu",
                      "",
                      {"InferenceCalculatorGl", "InferenceCalculatorCpu"},
                      "InferenceCalculatorGl"},
        SelectionCase{"gpu_falls_back_to_cpu",
                      "delegate { gpu {} }",
                      {"InferenceCalculatorCpu"},
                      "InferenceCalculatorCpu"},
        SelectionCase{"nothing_registered", "", {}, std::nullopt},
        SelectionCase{"tflite_never_takes_a_gpu_stage",
                      "delegate { tflite {} }",
                      {"InferenceCalculatorMetal", "InferenceCalculatorGl"},
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The library as built registers both stages this subgraph relies on.
TEST(InferenceSelectionTest, TheLibraryRegistersMetalAndCpu) {
  // This asks the real registry, which the parameterised cases above deliberately bypass.
  EXPECT_TRUE(
      CalculatorRegistry::Get().IsRegistered("InferenceCalculatorMetal"));
  EXPECT_TRUE(CalculatorRegistry::Get().IsRegistered("InferenceCalculatorCpu"));
}

// --- Initialisation -----------------------------------------------------

TEST(InferenceContractTest, NeedsExactlyOneModelSource) {
  // $SIDE_PACKETS sits on the output line so that a case without a side packet leaves nothing
  // behind there.
  const std::string inference = R"pb(
    input_stream: "in"
    node {
      calculator: "$STAGE"
      input_stream: "TENSORS:in"
      output_stream: "TENSORS:out" $SIDE_PACKETS
      options {
        [kit.InferenceCalculatorOptions.ext] { $OPTIONS }
      }
    }
  )pb";
  struct Case {
    const char* name;
    const char* side_packets;
    const char* options;
  };
  // The subgraph and both concrete stages are tried, because a graph may name a stage directly and
  // so skip the subgraph's own check.
  for (const char* stage : {"InferenceCalculator", "InferenceCalculatorMetal",
                            "InferenceCalculatorCpu"}) {
    // An empty path counts as no path, and giving both sources is refused like giving none. The
    // file named in the last case need not exist, since the graph never gets as far as starting.
    for (const Case& c : std::vector<Case>{
             {"neither", "", ""},
             {"empty path", "", "model_path: \"\""},
             {"both", "input_side_packet: \"MODEL:model\"",
              "model_path: \"/models/m.tflite\""},
         }) {
      GraphRunner runner;
      absl::Status status = runner.Initialize(
          absl::StrReplaceAll(inference, {{"$STAGE", stage},
                                          {"$SIDE_PACKETS", c.side_packets},
                                          {"$OPTIONS", c.options}}),
          {});
      EXPECT_THAT(status.message(), HasSubstr(kMissingModel))
          << stage << ", " << c.name << ": " << status;
    }
  }
}

// A thread count the process could not start used to hang the run: the
// delegate's pool waits for every thread it asked for. Counts past the
// executors' bound are refused when the graph is initialised.
TEST(InferenceContractTest, RefusesThreadCountsOutsideTheBound) {
  // A model path is set so that the model-source check is satisfied and the thread count is what
  // gets refused.
  const std::string inference = R"pb(
    input_stream: "in"
    node {
      calculator: "$STAGE"
      input_stream: "TENSORS:in"
      output_stream: "TENSORS:out"
      options {
        [kit.InferenceCalculatorOptions.ext] {
          model_path: "m.tflite"
          num_threads: $THREADS
        }
      }
    }
  )pb";
  for (const char* stage :
       {"InferenceCalculatorMetal", "InferenceCalculatorCpu"}) {
    // The values just outside each end of the range, and the largest 32-bit int. The range
    // includes 0, so -1 is the nearest bad value below.
    for (int threads : {-1, kMaxExecutorThreads + 1, 2147483647}) {
      GraphRunner runner;
      absl::Status status = runner.Initialize(
          absl::StrReplaceAll(
              inference,
              {{"$STAGE", stage}, {"$THREADS", std::to_string(threads)}}),
          {});
      // The message has to name both the limit and the offending value, so the expected text is
      // built from the same constant the check uses.
      EXPECT_THAT(
          status.message(),
          HasSubstr(absl::StrCat("num_threads must lie in 0..",
                                 kMaxExecutorThreads, ", got ", threads, ".")))
          << stage << " " << threads;
    }
  }
}

// --- Results --------------------------------------------------------------

class InferenceStageTest : public ::testing::TestWithParam<std::string> {};

TEST_P(InferenceStageTest, OutputsMatchTheReferenceKernelsFrameByFrame) {
  // The argument is the number of input channels: 4 matches the tensors below, while the next test
  // uses 3.
  const std::string model = TwoOutputConvModel(4);
  std::vector<std::vector<Tensor>> frames;
  // Indexed by frame, then output, then element.
  std::vector<std::vector<std::vector<float>>> want;
  for (unsigned t = 0; t < 4; ++t) {
    // A different seed per frame gives each one its own expected outputs; otherwise a mix-up
    // between frames could pass unnoticed.
    const std::vector<float> x = Values(16 * 16 * 4, 10 + t);
    frames.push_back({FloatTensor({1, 16, 16, 4}, x)});
    auto reference = ReferenceOutputs(model, {x});
    ASSERT_TRUE(reference.ok()) << reference.status();
    want.push_back(*reference);
  }
  auto got = RunFrames(InferenceGraph(GetParam(), ""), model, frames);
  ASSERT_TRUE(got.ok()) << got.status();
  // Every frame's outputs are checked after the whole run: a later frame
  // must not have overwritten an earlier frame's tensors.
  ASSERT_EQ(got->size(), frames.size());
  for (size_t t = 0; t < frames.size(); ++t) {
    SCOPED_TRACE(absl::StrCat("frame ", t));
    ASSERT_EQ((*got)[t].size(), 2u);
    // The outputs have 1 and 8 channels, so a swapped order already shows in the shapes, before
    // any values are compared.
    EXPECT_EQ((*got)[t][0].shape(), Tensor::Shape({1, 16, 16, 1}));
    EXPECT_EQ((*got)[t][1].shape(), Tensor::Shape({1, 16, 16, 8}));
    EXPECT_EQ((*got)[t][0].element_type(), Tensor::ElementType::kFloat32);
    ExpectNear(FloatsOf((*got)[t][0]), want[t][0], 1e-4f);
    ExpectNear(FloatsOf((*got)[t][1]), want[t][1], 1e-4f);
  }
}

TEST_P(InferenceStageTest, FeedsAThreeChannelInputFromAFourChannelTensor) {
  const std::string model = TwoOutputConvModel(3);
  const std::vector<float> rgba = Values(16 * 16 * 4, 5);
  std::vector<float> rgb;
  for (size_t p = 0; p < 16 * 16; ++p) {
    // Takes the first three of every four values: for p = 1 these are elements 4, 5 and 6, and 7
    // is skipped. The 1024 values become 768.
    rgb.insert(rgb.end(), rgba.begin() + p * 4, rgba.begin() + p * 4 + 3);
  }
  auto want = ReferenceOutputs(model, {rgb});
  ASSERT_TRUE(want.ok()) << want.status();
  // The stage gets the four-channel tensor while the reference ran on the packed three-channel
  // one. They agree only if the fourth channel of each pixel is dropped; taking the first 768
  // values in a row would shift every pixel after the first.
  auto got = RunFrames(InferenceGraph(GetParam(), ""), model,
                       {{FloatTensor({1, 16, 16, 4}, rgba)}});
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);
  ExpectNear(FloatsOf((*got)[0][0]), (*want)[0], 1e-4f);
  ExpectNear(FloatsOf((*got)[0][1]), (*want)[1], 1e-4f);
}

TEST_P(InferenceStageTest, ReadsTheModelFromModelPath) {
  // The stage name is part of the file name, so the Metal and CPU instances do not write to or
  // delete each other's file.
  const std::string path =
      ::testing::TempDir() + "/inference_test_" + GetParam() + ".tflite";
  {
    // The stream lives in its own block so that it is flushed and closed before the graph opens
    // the file. Binary mode keeps the model's bytes free of newline translation.
    std::ofstream out(path, std::ios::binary);
    out << TinyModel();
  }
  const std::string config = absl::StrReplaceAll(
      R"pb(
        node {
          calculator: "$STAGE"
          input_stream: "TENSORS:in"
          output_stream: "TENSORS:out"
          options {
            [kit.InferenceCalculatorOptions.ext] { model_path: "$PATH" }
          }
        }
      )pb",
      {{"$STAGE", GetParam()}, {"$PATH", path}});
  // This graph has neither a model node nor a resolver node, so the path is its only model source.
  // The expected output is twice the input: 1.5 gives 3 and -2 gives -4.
  auto got = RunFrames(config, "", {{FloatTensor({1, 2}, {1.5f, -2.0f})}});
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_THAT(FloatsOf((*got)[0][0]), ElementsAre(3.0f, -4.0f));
  // Removing the file also sets up the second half: the same configuration now names a path where
  // nothing is left.
  std::remove(path.c_str());

  // No frames are passed, so the failure has to come from loading the model and not from
  // processing a tensor.
  auto missing = RunFrames(config, "", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(),
              HasSubstr("Failed to load TfLite model from blob."));
}

// --- Refusals -------------------------------------------------------------

struct OpenCase {
  // A model the stage must refuse to open, with the part of the message that names the reason.
  const char* name;
  std::string model;
  bool use_gpu_resolver;
  const char* message;
};

TEST_P(InferenceStageTest, OpenRefusesModelsItCannotRun) {
  for (const OpenCase& c : {
           OpenCase{"quantised first input", QuantizedInputModel(), true,
                    "first input"},
           OpenCase{"five-dimensional output", FiveDimensionalOutputModel(),
                    true, "5 dimensions"},
           OpenCase{"custom operators the resolver lacks", CustomOpsModel(),
                    false, "MaxPoolingWithArgmax2D"},
       }) {
    SCOPED_TRACE(c.name);
    // The list of frames is empty, so any error arises before Process could run.
    auto got = RunFrames(InferenceGraph(GetParam(), "", c.use_gpu_resolver),
                         c.model, {});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status().message(), HasSubstr("Calculator::Open()"));
    // The subgraph is not involved here: the message must begin its explanation with the concrete
    // stage that failed.
    EXPECT_THAT(got.status().message(),
                HasSubstr(GetParam() + ": the model cannot be built"));
    EXPECT_THAT(got.status().message(), HasSubstr(c.message));
    EXPECT_EQ(got.status().code(), absl::StatusCode::kFailedPrecondition);
  }
}

TEST_P(InferenceStageTest, ProcessRefusesTensorsThatDoNotFit) {
  const std::string model = TwoOutputConvModel(4);
  struct Case {
    const char* name;
    std::vector<Tensor> tensors;
    const char* message;
  };
  // The shape is the right one, so only the element type can be the reason for the refusal.
  absl::StatusOr<Tensor> ints =
      Tensor::Create(Tensor::ElementType::kInt32, {1, 16, 16, 4});
  ASSERT_TRUE(ints.ok());
  // The model itself opens; each case feeds one vector that breaks a single rule. [1, 32, 8, 4]
  // holds 1024 elements, just as [1, 16, 16, 4] does, so comparing counts would let it through and
  // the shapes must be compared. An empty vector is an error too, unlike a timestamp that has no
  // packet at all.
  for (const Case& c : std::vector<Case>{
           {"empty vector", {}, "holds no tensor"},
           {"two tensors for one input",
            {FloatTensor({1, 16, 16, 4}, {}), FloatTensor({1, 16, 16, 4}, {})},
            "the model has 1 inputs"},
           {"other size",
            {FloatTensor({1, 8, 8, 4}, {})},
            "has shape [1, 8, 8, 4], which does not fit the model input of "
            "shape [1, 16, 16, 4]"},
           {"same count, other shape",
            {FloatTensor({1, 32, 8, 4}, {})},
            "does not fit"},
           {"not floats", {*ints}, "must hold 32-bit floats"},
       }) {
    SCOPED_TRACE(c.name);
    // The braces make the case's tensors a single frame, sent at timestamp 0.
    auto got = RunFrames(InferenceGraph(GetParam(), ""), model, {c.tensors});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status().message(), HasSubstr(c.message));
  }
}

// A timestamp without tensors yields no output there, and a stage joining
// the inference output with another stream still settles that timestamp
// before the inputs close.
TEST_P(InferenceStageTest, ATimestampWithoutTensorsDoesNotStallDownstream) {
  // The even-timestamp stage sits between "frames" and the inference input, so inference sees
  // packets at 0 and 2 only. The counting stage joins its output with the complete "frames"
  // stream.
  const std::string config = absl::StrCat(InferenceGraph(GetParam(), ""), R"pb(
    input_stream: "frames"
    node {
      calculator: "EvenTimestampsCalculator"
      input_stream: "frames"
      output_stream: "in"
    }
    node {
      calculator: "CountPresentCalculator"
      input_stream: "out"
      input_stream: "frames"
      output_stream: "present"
    }
  )pb");
  GraphRunner runner;
  ASSERT_TRUE(runner.Initialize(config, {"out", "present"}).ok());
  ASSERT_TRUE(
      runner.Start({{"blob", MakePacket<std::string>(TwoOutputConvModel(4))}})
          .ok());
  for (int t = 0; t < 4; ++t) {
    const std::vector<Tensor> frame = {
        FloatTensor({1, 16, 16, 4}, Values(16 * 16 * 4, t))};
    ASSERT_TRUE(runner.graph()
                    .AddPacketToInputStream(
                        "frames",
                        MakePacket<std::vector<Tensor>>(frame).At(Timestamp(t)))
                    .ok());
  }
  // Waits without closing the inputs, because closing would settle every timestamp and hide a
  // stall.
  ASSERT_TRUE(runner.graph().WaitUntilIdle().ok());
  EXPECT_THAT(runner.Timestamps("out"), ElementsAre(0, 2));
  // Timestamps 0 and 2 have both packets, 1 and 3 only the frame. If the inference stage did not
  // pass its bound on, timestamp 1 would be released by the output at 2, but nothing would release
  // 3, and the list would end after three entries.
  EXPECT_THAT(runner.Values<int>("present"), ElementsAre(2, 1, 2, 1));
  ASSERT_TRUE(runner.Finish().ok());
}

// Every TEST_P of this fixture runs once per stage. The parameter doubles as the test name suffix,
// which works because the stage names are purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Stages, InferenceStageTest,
                         ::testing::Values("InferenceCalculatorMetal",
                                           "InferenceCalculatorCpu"),
                         [](const auto& info) { return info.param; });

// --- The GPU-only custom operators -------------------------------------

TEST(InferenceCustomOpsTest, RunOnMetalAndAreRefusedClearlyOnCpu) {
  const std::string model = CustomOpsModel();
  const std::vector<float> x = Values(8 * 8 * 4, 21);
  // Empty options select the Metal stage, as the expansion test establishes, so this runs the
  // custom operators through the subgraph.
  auto metal = RunFrames(InferenceGraph("InferenceCalculator", ""), model,
                         {{FloatTensor({1, 8, 8, 4}, x)}});
  ASSERT_TRUE(metal.ok()) << metal.status();
  ASSERT_EQ(metal->size(), 1u);
  EXPECT_EQ((*metal)[0][0].shape(), Tensor::Shape({1, 8, 8, 1}));
  // Unpooling a 2x2 pooling keeps one value per window, so the transposed
  // convolution of the result is not the bias everywhere.
  std::set<float> distinct;
  // Collects the distinct output values; a constant output would leave exactly one in the set.
  for (float v : FloatsOf((*metal)[0][0])) distinct.insert(v);
  EXPECT_GT(distinct.size(), 1u);

  // The resolver still has its GPU operators here, so it knows the operator, and it is the CPU
  // stage that refuses it for want of a kernel. The case in OpenRefusesModelsItCannotRun differs:
  // there the resolver itself lacks the operator.
  auto cpu =
      RunFrames(InferenceGraph("InferenceCalculator", "delegate { tflite {} }"),
                model, {{FloatTensor({1, 8, 8, 4}, x)}});
  ASSERT_FALSE(cpu.ok());
  EXPECT_EQ(cpu.status().code(), absl::StatusCode::kFailedPrecondition);
  // The message must give the operator's index and name, so that a user can tell which part of the
  // model is in the way.
  EXPECT_THAT(cpu.status().message(),
              HasSubstr("InferenceCalculatorCpu: operator 0 "
                        "(MaxPoolingWithArgmax2D) has no CPU implementation"));
}

}  // namespace
}  // namespace kit::testing
