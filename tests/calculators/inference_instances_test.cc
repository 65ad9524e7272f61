// The inference stage's interpreters: frames run side by side on several of
// them and still leave one per frame, in frame order, each with its own
// frame's values; the plan that sizes them from the free cores; and the
// bound on num_instances.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/calculators/tensor/inference_calculator_base.h"
#include "kit/framework/executor.h"
#include "platform/cpu_cores.h"
#include "tests/calculators/graph_runner.h"
#include "tests/calculators/inference_test_models.h"
#include "tflite/kernels/register.h"
#include "tflite/testing/model_builder.h"

namespace kit::testing {
namespace {

using ::testing::HasSubstr;

// A custom operator that copies its [1, 2] input and records how many of
// its invocations run at once. The first invocation waits (up to
// `rendezvous_wait`) for a second one to join it, so two interpreters that
// can run together are seen doing so; even frames (input[0] even) then take
// longer than odd ones, so a later frame finishes before an earlier one.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::chrono::milliseconds rendezvous_wait{0};
};
Overlap* overlap = nullptr;

absl::Status OverlapPrepare(const tflite::OpContext&) {
  return absl::OkStatus();
}

absl::Status OverlapInvoke(const tflite::OpContext& context) {
  const int now = ++overlap->running;
  int most = overlap->most.load();
  while (now > most && !overlap->most.compare_exchange_weak(most, now)) {
  }
  const auto until =
      std::chrono::steady_clock::now() + overlap->rendezvous_wait;
  while (overlap->most.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const float* in = context.input(0)->data.f;
  if (static_cast<int>(in[0]) % 2 == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  std::memcpy(context.output(0)->data.f, in, 2 * sizeof(float));
  --overlap->running;
  return absl::OkStatus();
}

std::string OverlapModel() {
  tflite::testing::ModelBuilder b;
  const int x = b.AddInput({1, 2});
  const int y = b.AddTensor({1, 2});
  b.AddCustomOperator("Overlap", {x}, {y}, {});
  b.SetOutputs({y});
  return b.Build();
}

struct InstancesCase {
  const char* name;
  const char* options;     // InferenceCalculatorOptions fields
  const char* node_extra;  // further fields of the node
  int most_at_once;        // invocations seen running together
};

void PrintTo(const InstancesCase& c, std::ostream* os) { *os << c.name; }

class InferenceInstancesTest : public ::testing::TestWithParam<InstancesCase> {
};

TEST_P(InferenceInstancesTest, OneOutputPerFrameInFrameOrder) {
  Overlap seen;
  seen.rendezvous_wait =
      std::chrono::milliseconds(GetParam().most_at_once > 1 ? 5000 : 50);
  overlap = &seen;
  auto resolver = std::make_shared<tflite::ops::builtin::BuiltinOpResolver>();
  TfLiteRegistration registration;
  registration.prepare = &OverlapPrepare;
  registration.invoke = &OverlapInvoke;
  resolver->AddCustom("Overlap", &registration);

  GraphRunner runner;
  ASSERT_TRUE(
      runner
          .Initialize(
              absl::StrReplaceAll(
                  R"pb(
                    input_stream: "in"
                    input_side_packet: "blob"
                    input_side_packet: "resolver"
                    node {
                      calculator: "TfLiteModelCalculator"
                      input_side_packet: "MODEL_BLOB:blob"
                      output_side_packet: "MODEL:model"
                    }
                    node {
                      calculator: "InferenceCalculatorCpu"
                      input_stream: "TENSORS:in"
                      output_stream: "TENSORS:out"
                      input_side_packet: "MODEL:model"
                      input_side_packet: "CUSTOM_OP_RESOLVER:resolver" $NODE_EXTRA
                      options {
                        [kit.InferenceCalculatorOptions.ext] { $OPTIONS }
                      }
                    }
                  )pb",
                  {{"$OPTIONS", GetParam().options},
                   {"$NODE_EXTRA", GetParam().node_extra}}),
              {"out"})
          .ok());
  ASSERT_TRUE(runner
                  .Start({{"blob", MakePacket<std::string>(OverlapModel())},
                          {"resolver", PacketFromShared<tflite::OpResolver>(
                                           std::move(resolver))}})
                  .ok());
  constexpr int kFrames = 12;
  for (int t = 0; t < kFrames; ++t) {
    ASSERT_TRUE(runner.graph()
                    .AddPacketToInputStream(
                        "in", MakePacket<std::vector<Tensor>>(
                                  std::vector<Tensor>{FloatTensor(
                                      {1, 2}, {float(t), float(100 + t)})})
                                  .At(Timestamp(t)))
                    .ok());
  }
  ASSERT_TRUE(runner.Finish().ok());
  overlap = nullptr;

  std::vector<int64_t> want_timestamps;
  for (int t = 0; t < kFrames; ++t) want_timestamps.push_back(t);
  EXPECT_EQ(runner.Timestamps("out"), want_timestamps);
  const auto outputs = runner.Values<std::vector<Tensor>>("out");
  ASSERT_EQ(outputs.size(), size_t{kFrames});
  for (int t = 0; t < kFrames; ++t) {
    ASSERT_EQ(outputs[t].size(), 1u);
    EXPECT_EQ(FloatsOf(outputs[t][0]),
              (std::vector<float>{float(t), float(100 + t)}))
        << "frame " << t;
  }
  EXPECT_EQ(seen.most.load(), GetParam().most_at_once);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, InferenceInstancesTest,
    ::testing::Values(
        InstancesCase{"two_instances", "num_instances: 2", "", 2},
        InstancesCase{"one_instance", "num_instances: 1", "", 1},
        // More calls allowed at once than interpreters: each call waits for
        // an idle one, so no interpreter is ever used by two at once.
        InstancesCase{"fewer_instances_than_calls", "num_instances: 2",
                      "max_in_flight: 4", 2},
        // A configured max_in_flight wins over the stage's own default.
        InstancesCase{"node_runs_one_at_a_time", "num_instances: 2",
                      "max_in_flight: 1", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InferencePlanTest, FramesGetInterpretersBeforeThreadsGetCores) {
  struct Case {
    int num_threads, num_instances, free_cores;
    int instances, threads;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 1, 1, 1},  // one core: one interpreter, one thread
           {0, 0, 0, 1, 1},  // nonsense free count taken as one
           {0, 0, 2, 2, 1},  // one interpreter per frame in flight
           {0, 0, 3, 2, 1},  // a core left over is not split
           {0, 0, 4, 2, 2},  // the cores left over go to the pools
           {0, 0, 15, kDefaultMaxInferenceInstances,
            kDefaultMaxInferenceThreads},
           {3, 0, 8, 2, 3},  // threads set: interpreters fill the rest
           {4, 0, 6, 1, 4},  // ... but at least one
           {0, 3, 8, 3, 2},  // instances set, threads by default
           {0, 3, 4, 3, 1},  // ... from the cores each would get
           {2, 4, 1, 4, 2},  // both set: taken as given
       }) {
    const InferencePlan plan =
        PlanInference(c.num_threads, c.num_instances, c.free_cores);
    EXPECT_EQ(plan.instances, c.instances)
        << c.num_threads << " " << c.num_instances << " " << c.free_cores;
    EXPECT_EQ(plan.threads, c.threads)
        << c.num_threads << " " << c.num_instances << " " << c.free_cores;
  }
}

// The default plan follows the cores the thread may run on, with no
// setting: pinned to one CPU, a stage keeps one interpreter.
TEST(InferencePlanTest, DefaultFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(velmora::FreeCores(), 1);
    const InferencePlan plan = DefaultInferencePlan();
    EXPECT_EQ(plan.instances, 1);
    EXPECT_EQ(plan.threads, 1);
    if (cpus.size() >= 2) {
      cpu_set_t two;
      CPU_ZERO(&two);
      CPU_SET(cpus[0], &two);
      CPU_SET(cpus[1], &two);
      ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
      // A control group's quota may allow fewer, never more.
      EXPECT_GE(velmora::FreeCores(), 1);
      EXPECT_LE(velmora::FreeCores(), 2);
    }
  });
  pinned.join();
}

// VELMORA_INFERENCE_THREADS stands for the free cores when it holds a
// positive count; anything else leaves the free cores in charge.
TEST(InferencePlanTest, TheEnvironmentSettingStandsForTheFreeCores) {
  const char* old = std::getenv(kInferenceCoresVariable);
  const std::string saved = old != nullptr ? old : "";
  const int free_cores = velmora::FreeCores();
  struct Case {
    const char* value;
    int cores;
  };
  for (const Case& c : std::vector<Case>{{"1", 1},
                                         {"3", 3},
                                         {"100000", kMaxExecutorThreads},
                                         {"0", free_cores},
                                         {"-2", free_cores},
                                         {"two", free_cores},
                                         {"2x", free_cores},
                                         {"", free_cores}}) {
    setenv(kInferenceCoresVariable, c.value, 1);
    EXPECT_EQ(InferenceCores(), c.cores) << "\"" << c.value << "\"";
    const InferencePlan plan = DefaultInferencePlan();
    const InferencePlan want = PlanInference(0, 0, c.cores);
    EXPECT_EQ(plan.instances, want.instances) << c.value;
    EXPECT_EQ(plan.threads, want.threads) << c.value;
  }
  if (old != nullptr) {
    setenv(kInferenceCoresVariable, saved.c_str(), 1);
  } else {
    unsetenv(kInferenceCoresVariable);
  }
}

TEST(InferenceContractTest, RefusesInstanceCountsOutsideTheBound) {
  for (int instances : {-1, kMaxInferenceInstances + 1}) {
    GraphRunner runner;
    absl::Status status = runner.Initialize(
        absl::StrCat(R"pb(
                       input_stream: "in"
                       node { calculator: "InferenceCalculatorCpu"
                              input_stream: "TENSORS:in"
                              output_stream: "TENSORS:out"
                              options {
                                [kit.InferenceCalculatorOptions.ext] {
                                  model_path: "m.tflite"
                                  num_instances:)pb",
                     instances, "}}}"),
        {});
    EXPECT_THAT(status.message(),
                HasSubstr(absl::StrCat("num_instances must lie in 0..",
                                       kMaxInferenceInstances, ", got ",
                                       instances, ".")));
  }
}

}  // namespace
}  // namespace kit::testing
