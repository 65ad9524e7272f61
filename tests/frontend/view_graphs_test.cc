// How the controls compose the mask stages into a view's graph: the view
// graphs hold the three stages, the controls set their options and take out
// those that are off (the mask then goes straight on under the name the
// next stage reads); a graph without them (the library's own, for the
// output view) gets the stages that are on after its segmentation node; the
// blur strength reaches the blur; a control out of range is refused.
#include "frontend/view_graphs.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/calculators/image/box_blur_calculator.pb.h"
#include "kit/calculators/image/mask_effects.pb.h"

namespace velmora::frontend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the status unchecked, so that the same helper serves the tests that expect a graph and
// those that expect an error. Both folders come from macros that must be defined when this test is
// built.
absl::StatusOr<ComposedGraph> Compose(View view, const Controls& controls) {
  ViewGraphRequest request;
  request.view = view;
  request.controls = controls;
  request.resource_folder = VELMORA_COMMAND_BUNDLE;
  request.bundle_folder = VELMORA_LIBRARY_BUNDLE;
  return ComposeViewGraph(request);
}

// Names are listed in the order of the nodes in the config, so an ElementsAre on the result checks
// the order of the stages as well as which ones are present.
std::vector<std::string> Calculators(const kit::CalculatorGraphConfig& c) {
  std::vector<std::string> names;
  for (const auto& node : c.node()) names.push_back(node.calculator());
  return names;
}

// Gives the first node that uses the calculator, or null when there is none, which the tests use
// to show that a stage was taken out. The pointer goes into the config passed in, so that config
// must outlive it.
const kit::CalculatorGraphConfig::Node* Find(
    const kit::CalculatorGraphConfig& config, const std::string& calculator) {
  for (const auto& node : config.node()) {
    if (node.calculator() == calculator) return &node;
  }
  return nullptr;
}

TEST(ViewGraphControlsTest, TheViewGraphsRunTheStagesThatAreOn) {
  Controls controls;  // smoothing 0.9, refinement on, shaping as it is
  controls.refine = true;
  absl::StatusOr<ComposedGraph> mask = Compose(View::kMask, controls);
  ASSERT_TRUE(mask.ok()) << mask.status();
  // The list is exact: MaskShapingCalculator must be absent, since threshold, softness and feather
  // are at their defaults.
  EXPECT_THAT(
      Calculators(mask->config),
      ElementsAre("VelmoraGpu", "MaskSmoothingCalculator",
                  "MaskRefinementCalculator", "ConstantSidePacketCalculator"));
  const auto* smoothing = Find(mask->config, "MaskSmoothingCalculator");
  EXPECT_DOUBLE_EQ(smoothing->options()
                       .GetExtension(kit::MaskSmoothingCalculatorOptions::ext)
                       .strength(),
                   0.9);
  // The shaping stage is out: refinement now writes the view's output.
  const auto* refinement = Find(mask->config, "MaskRefinementCalculator");
  EXPECT_THAT(refinement->output_stream(),
              ElementsAre("MASK_GPU:output_video"));

  // These three shaping values turn the shaping stage on, while refinement, the stage between
  // smoothing and shaping, is now off. This leaves a gap in the middle of the chain, where the
  // case above had it at the end.
  controls.smoothing = 0.25;
  controls.refine = false;
  controls.threshold = 0.4;
  controls.softness = 0;
  controls.feather = -3;
  absl::StatusOr<ComposedGraph> overlay = Compose(View::kOverlay, controls);
  ASSERT_TRUE(overlay.ok()) << overlay.status();
  EXPECT_EQ(Find(overlay->config, "MaskRefinementCalculator"), nullptr);
  const auto* shaping = Find(overlay->config, "MaskShapingCalculator");
  ASSERT_NE(shaping, nullptr);
  const auto& options =
      shaping->options().GetExtension(kit::MaskShapingCalculatorOptions::ext);
  EXPECT_DOUBLE_EQ(options.threshold(), 0.4);
  EXPECT_DOUBLE_EQ(options.softness(), 0);
  EXPECT_EQ(options.feather(), -3);
  // Smoothing feeds shaping directly, under the name shaping reads.
  EXPECT_THAT(Find(overlay->config, "MaskSmoothingCalculator")->output_stream(),
              ElementsAre("MASK_GPU:refined_mask"));
  // Together with the check before it, this shows that the two ends still meet: the reader's input
  // name stays, and the writer before the gap takes it over.
  EXPECT_THAT(shaping->input_stream(), ElementsAre("MASK_GPU:refined_mask"));

  // A fresh Controls also puts threshold, softness and feather back, so all three stages are off
  // once smoothing is 0.
  controls = Controls();
  controls.smoothing = 0;
  controls.refine = false;
  absl::StatusOr<ComposedGraph> plain = Compose(View::kMask, controls);
  ASSERT_TRUE(plain.ok());
  EXPECT_THAT(Calculators(plain->config),
              ElementsAre("VelmoraGpu", "ConstantSidePacketCalculator"));
  // Node 0 is the segmentation node, as the list above has just shown. With no stage after it, it
  // writes the view's output itself.
  EXPECT_THAT(plain->config.node(0).output_stream(),
              ElementsAre("SEGMENTATION_MASK:output_video"));
}

TEST(ViewGraphControlsTest, TheLibrarysGraphGetsTheStagesAfterItsMask) {
  Controls controls;
  controls.refine = true;
  // Any feather other than 0 changes the mask, so this alone brings the shaping stage in.
  controls.feather = 4;
  absl::StatusOr<ComposedGraph> output = Compose(View::kOutput, controls);
  ASSERT_TRUE(output.ok()) << output.status();
  const auto* segmentation = Find(output->config, "VelmoraGpu");
  ASSERT_NE(segmentation, nullptr);
  // The segmentation node's stream gets another name, which leaves output_video free for the last
  // stage. Whoever reads output_video then receives the shaped mask without any change.
  EXPECT_THAT(segmentation->output_stream(),
              ElementsAre("SEGMENTATION_MASK:output_video_raw"));
  const auto* shaping = Find(output->config, "MaskShapingCalculator");
  ASSERT_NE(shaping, nullptr);
  EXPECT_THAT(shaping->output_stream(), ElementsAre("MASK_GPU:output_video"));
  EXPECT_NE(Find(output->config, "MaskSmoothingCalculator"), nullptr);
  EXPECT_NE(Find(output->config, "MaskRefinementCalculator"), nullptr);

  // With every stage off, the segmentation node must keep its own output name; a leftover rename
  // would leave output_video with no writer.
  controls.smoothing = 0;
  controls.refine = false;
  controls.feather = 0;
  absl::StatusOr<ComposedGraph> untouched = Compose(View::kOutput, controls);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(Find(untouched->config, "MaskShapingCalculator"), nullptr);
  EXPECT_THAT(Find(untouched->config, "VelmoraGpu")->output_stream(),
              ElementsAre("SEGMENTATION_MASK:output_video"));
}

TEST(ViewGraphControlsTest, BlurStrengthAndRangeChecks) {
  Controls controls;
  controls.blur_strength = 12;
  absl::StatusOr<ComposedGraph> blur = Compose(View::kBlur, controls);
  ASSERT_TRUE(blur.ok());
  // The strength is handed on one to one as the radius of the box blur.
  EXPECT_EQ(Find(blur->config, "BoxBlurCalculator")
                ->options()
                .GetExtension(kit::BoxBlurCalculatorOptions::ext)
                .radius(),
            12);
  struct Case {
    Controls controls;
    const char* message;
  };
  // Every case starts from default controls and spoils a single field, so the message can only
  // come from that field.
  std::vector<Case> cases(6);
  cases[0].controls.smoothing = 1.5;
  cases[0].message = "smoothing must lie in 0..1, not 1.5";
  cases[1].controls.refine_radius = 0;
  cases[1].message = "refine radius must lie in 1..64";
  cases[2].controls.threshold = -0.1;
  cases[2].message = "threshold must lie in 0..1";
  // The values 2 here, 101 for feather and -1 for blur strength lie outside the ranges quoted in
  // their messages, some above and some below.
  cases[3].controls.softness = 2;
  cases[3].message = "softness must lie in 0..1";
  cases[4].controls.feather = 101;
  cases[4].message = "feather must lie in -100..100";
  cases[5].controls.blur_strength = -1;
  cases[5].message = "blur strength must lie in 0..1024";
  for (const Case& c : cases) {
    // All the cases use the blur view, so the mask controls are checked there as well as the blur
    // strength.
    absl::StatusOr<ComposedGraph> composed = Compose(View::kBlur, c.controls);
    // Reading the code from status() also works if composing succeeds by mistake: the test then
    // reports an OK status and does not touch a missing value.
    EXPECT_EQ(composed.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(composed.status().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace velmora::frontend
