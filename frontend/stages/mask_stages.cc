#include "frontend/stages/mask_stages.h"

#include <functional>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "frontend/effects/edge_refinement.h"
#include "frontend/effects/mask_shaping.h"
#include "frontend/effects/temporal_smoothing.h"
#include "frontend/stages/mask_buffers.h"
#include "kit/calculators/image/mask_effects.pb.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/gpu_service.h"
#include "kit/gpu/kernels/image_view.h"
#include "platform/status_macros.h"

namespace velmora::stages {
namespace {

using kit::CalculatorContext;
using kit::CalculatorContract;
using kit::GpuBuffer;

constexpr char kImageGpuTag[] = "IMAGE_GPU";
constexpr char kMaskGpuTag[] = "MASK_GPU";

// The streams of a stage that takes the mask (and the frame, when
// `with_frame`) and puts out one buffer under `output_tag`.
absl::Status Contract(CalculatorContract* cc, const char* stage,
                      bool with_frame, const char* output_tag = kMaskGpuTag) {
  const int inputs = with_frame ? 2 : 1;
  if (!cc->Inputs().HasTag(kMaskGpuTag) ||
      (with_frame && !cc->Inputs().HasTag(kImageGpuTag)) ||
      cc->Inputs().NumEntries() != inputs ||
      !cc->Outputs().HasTag(output_tag) || cc->Outputs().NumEntries() != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat(stage, " needs the input stream",
                     with_frame ? "s IMAGE_GPU and MASK_GPU" : " MASK_GPU",
                     " and the output stream ", output_tag, "."));
  }
  if (with_frame) cc->Inputs().Tag(kImageGpuTag).Set<GpuBuffer>();
  cc->Inputs().Tag(kMaskGpuTag).Set<GpuBuffer>();
  cc->Outputs().Tag(output_tag).Set<GpuBuffer>();
  cc->UseService(kit::kGpuService);
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<kit::GpuContext>> GpuOf(CalculatorContext* cc,
                                                       const char* stage) {
  std::shared_ptr<kit::GpuContext> gpu = cc->Service(kit::kGpuService);
  if (gpu == nullptr) {
    return absl::FailedPreconditionError(
        absl::StrCat(stage, ": no GPU context."));
  }
  return gpu;
}

// Rows in bands across the workers of `gpu`, which outlives the bands.
effects::RowBands BandsOf(kit::GpuContext* gpu) {
  return [gpu](int width, int height, const std::function<void(int, int)>& fn) {
    gpu->RunInRowBands(width, height, fn);
  };
}

// What the mask stages share: the GPU context and its row bands, the mask
// read into a plane, and the frame checked against the mask and viewed.
class MaskInputsStage : public kit::CalculatorBase {
 protected:
  MaskInputsStage(const char* name, bool with_frame)
      : name_(name), with_frame_(with_frame) {}

  absl::Status OpenGpu(CalculatorContext* cc) {
    VELMORA_ASSIGN_OR_RETURN(gpu_, GpuOf(cc, name_));
    bands_ = BandsOf(gpu_.get());
    return absl::OkStatus();
  }

  // True when the stage takes the frame and this timestamp has none.
  bool FrameMissing(CalculatorContext* cc) const {
    return with_frame_ && cc->Inputs().Tag(kImageGpuTag).IsEmpty();
  }

  // Reads the mask (present at this timestamp) into plane_, then calls `fn`
  // with the frame's view, or null for a stage that takes no frame.
  absl::Status WithInputs(
      CalculatorContext* cc,
      const std::function<absl::Status(const kit::ConstBgraView*)>& fn) {
    VELMORA_RETURN_IF_ERROR(
        ReadMask(name_, cc->Inputs().Tag(kMaskGpuTag).Get<GpuBuffer>(), &plane_,
                 &bands_));
    if (!with_frame_) return fn(nullptr);
    const GpuBuffer& frame = cc->Inputs().Tag(kImageGpuTag).Get<GpuBuffer>();
    VELMORA_RETURN_IF_ERROR(
        CheckFrame(name_, frame, plane_.width(), plane_.height()));
    const kit::GpuBufferReadView read = frame.GetReadView();
    const kit::ConstBgraView view = kit::ViewOf(read);
    return fn(&view);
  }

  // Rows in bands across the GPU context's workers.
  const effects::RowBands& bands() const { return bands_; }

  const char* name_;
  const bool with_frame_;
  std::shared_ptr<kit::GpuContext> gpu_;
  effects::RowBands bands_;
  effects::OwnedPlane plane_;
};

// A stage of one mask (and the frame, when it takes one) to one mask.
class MaskStage : public MaskInputsStage {
 protected:
  using MaskInputsStage::MaskInputsStage;

  virtual absl::Status Configure(CalculatorContext* cc) = 0;
  // Works `plane` in place; `frame` is null when the stage takes none or
  // the frame is missing at this timestamp (then Run is not called for
  // stages that need it).
  virtual absl::Status Run(const kit::ConstBgraView* frame,
                           effects::OwnedPlane* plane) = 0;

 public:
  absl::Status Open(CalculatorContext* cc) final {
    VELMORA_RETURN_IF_ERROR(OpenGpu(cc));
    return Configure(cc);
  }

  absl::Status Process(CalculatorContext* cc) final {
    const auto& mask = cc->Inputs().Tag(kMaskGpuTag);
    if (mask.IsEmpty()) return absl::OkStatus();
    if (FrameMissing(cc)) {
      cc->Outputs().Tag(kMaskGpuTag).AddPacket(mask.Value());
      return absl::OkStatus();
    }
    VELMORA_RETURN_IF_ERROR(WithInputs(
        cc,
        [&](const kit::ConstBgraView* frame) { return Run(frame, &plane_); }));
    VELMORA_ASSIGN_OR_RETURN(
        GpuBuffer output,
        WriteMask(*gpu_, effects::AsConst(plane_.view()), &bands_));
    cc->Outputs()
        .Tag(kMaskGpuTag)
        .AddPacket(kit::MakePacket<GpuBuffer>(std::move(output))
                       .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};

class MaskSmoothingCalculator : public MaskStage {
 public:
  MaskSmoothingCalculator() : MaskStage(kMaskSmoothing, true) {}
  static absl::Status GetContract(CalculatorContract* cc) {
    return Contract(cc, kMaskSmoothing, true);
  }

 private:
  absl::Status Configure(CalculatorContext* cc) override {
    strength_ = cc->Options<kit::MaskSmoothingCalculatorOptions>().strength();
    if (!(strength_ >= 0 && strength_ <= 1)) {
      return absl::InvalidArgumentError(absl::StrCat(
          kMaskSmoothing, ": strength must lie in 0..1, not ", strength_));
    }
    smoother_ = effects::TemporalSmoother(kit::KernelPath::kAuto, bands());
    return absl::OkStatus();
  }
  absl::Status Run(const kit::ConstBgraView* frame,
                   effects::OwnedPlane* plane) override {
    if (out_.width() != plane->width() || out_.height() != plane->height()) {
      out_ = effects::OwnedPlane(plane->width(), plane->height());
    }
    VELMORA_RETURN_IF_ERROR(smoother_.Process(
        *frame, effects::AsConst(plane->view()), strength_, out_.view()));
    std::swap(*plane, out_);
    return absl::OkStatus();
  }

  double strength_ = 0;
  effects::TemporalSmoother smoother_;
  effects::OwnedPlane out_;
};

class MaskRefinementCalculator : public MaskStage {
 public:
  MaskRefinementCalculator() : MaskStage(kMaskRefinement, true) {}
  static absl::Status GetContract(CalculatorContract* cc) {
    return Contract(cc, kMaskRefinement, true);
  }

 private:
  absl::Status Configure(CalculatorContext* cc) override {
    const auto& options = cc->Options<kit::MaskRefinementCalculatorOptions>();
    options_.radius = options.radius();
    options_.strength = options.strength();
    options_.epsilon = options.epsilon();
    options_.subsample = options.subsample();
    // The kernel's own checks, on a one-pixel frame.
    std::uint8_t pixel[4] = {0, 0, 0, 255};
    std::uint8_t value = 0;
    return effects::RefineMask({pixel, 1, 1, 4}, {&value, 1, 1, 1}, options_,
                               {&value, 1, 1, 1});
  }
  absl::Status Run(const kit::ConstBgraView* frame,
                   effects::OwnedPlane* plane) override {
    return effects::RefineMask(*frame, effects::AsConst(plane->view()),
                               options_, plane->view(), kit::KernelPath::kAuto,
                               &bands());
  }

  effects::RefineOptions options_;
};

class MaskShapingCalculator : public MaskStage {
 public:
  MaskShapingCalculator() : MaskStage(kMaskShaping, false) {}
  static absl::Status GetContract(CalculatorContract* cc) {
    return Contract(cc, kMaskShaping, false);
  }

 private:
  absl::Status Configure(CalculatorContext* cc) override {
    const auto& options = cc->Options<kit::MaskShapingCalculatorOptions>();
    options_.threshold = options.threshold();
    options_.softness = options.softness();
    options_.feather = options.feather();
    std::uint8_t value = 0;
    return effects::ShapeMask({&value, 1, 1, 1}, options_, {&value, 1, 1, 1});
  }
  absl::Status Run(const kit::ConstBgraView* /*frame*/,
                   effects::OwnedPlane* plane) override {
    return effects::ShapeMask(effects::AsConst(plane->view()), options_,
                              plane->view(), kit::KernelPath::kAuto, &bands());
  }

  effects::ShapingOptions options_;
};

// A stage that turns the mask (and the frame, when it takes one) into the
// picture a view shows.
class MaskPictureStage : public MaskInputsStage {
 protected:
  using MaskInputsStage::MaskInputsStage;

  // The picture of `plane`; `frame` is null for stages that take none.
  virtual absl::StatusOr<GpuBuffer> Draw(kit::GpuContext& gpu,
                                         const kit::ConstBgraView* frame,
                                         const effects::ConstPlane& plane) = 0;

 public:
  absl::Status Open(CalculatorContext* cc) final { return OpenGpu(cc); }
  // A timestamp without a mask, or without the frame a stage needs, yields
  // no picture.
  absl::Status Process(CalculatorContext* cc) final {
    const auto& mask = cc->Inputs().Tag(kMaskGpuTag);
    if (mask.IsEmpty() || FrameMissing(cc)) return absl::OkStatus();
    GpuBuffer output;
    VELMORA_RETURN_IF_ERROR(
        WithInputs(cc, [&](const kit::ConstBgraView* frame) -> absl::Status {
          VELMORA_ASSIGN_OR_RETURN(
              output, Draw(*gpu_, frame, effects::AsConst(plane_.view())));
          return absl::OkStatus();
        }));
    cc->Outputs()
        .Tag(kImageGpuTag)
        .AddPacket(kit::MakePacket<GpuBuffer>(std::move(output))
                       .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
};

// The mask as a grey matte, for views that show the mask as a picture.
class MaskMatteCalculator : public MaskPictureStage {
 public:
  MaskMatteCalculator() : MaskPictureStage(kMaskMatte, false) {}
  static absl::Status GetContract(CalculatorContract* cc) {
    return Contract(cc, kMaskMatte, false, kImageGpuTag);
  }

 private:
  absl::StatusOr<GpuBuffer> Draw(kit::GpuContext& gpu,
                                 const kit::ConstBgraView* /*frame*/,
                                 const effects::ConstPlane& plane) override {
    return WriteMatte(gpu, plane, &bands());
  }
};

// The person cut out of the frame: its colours, the mask as alpha.
class MaskCutoutCalculator : public MaskPictureStage {
 public:
  MaskCutoutCalculator() : MaskPictureStage(kMaskCutout, true) {}
  static absl::Status GetContract(CalculatorContract* cc) {
    return Contract(cc, kMaskCutout, true, kImageGpuTag);
  }

 private:
  absl::StatusOr<GpuBuffer> Draw(kit::GpuContext& gpu,
                                 const kit::ConstBgraView* frame,
                                 const effects::ConstPlane& plane) override {
    return WriteCutout(gpu, *frame, plane, &bands());
  }
};

REGISTER_CALCULATOR(MaskSmoothingCalculator);
REGISTER_CALCULATOR(MaskMatteCalculator);
REGISTER_CALCULATOR(MaskCutoutCalculator);
REGISTER_CALCULATOR(MaskRefinementCalculator);
REGISTER_CALCULATOR(MaskShapingCalculator);

}  // namespace
}  // namespace velmora::stages
