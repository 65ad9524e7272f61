// The front ends' mask effect stages, registered when their objects are
// linked into a program (the velmora command, the GStreamer element and the
// Python module link them), for view graphs and graph resources users
// write:
//
//   MaskSmoothingCalculator   IMAGE_GPU (the frame), MASK_GPU -> MASK_GPU:
//       temporal smoothing (frontend/effects/temporal_smoothing.h), state
//       per graph run, so per stream; it starts afresh on a size change or
//       a cut (a seek). Options: MaskSmoothingCalculatorOptions.
//   MaskRefinementCalculator  IMAGE_GPU, MASK_GPU -> MASK_GPU: edge
//       refinement guided by the frame (frontend/effects/edge_refinement.h).
//       Options: MaskRefinementCalculatorOptions.
//   MaskShapingCalculator     MASK_GPU -> MASK_GPU: threshold, softness and
//       feather (frontend/effects/mask_shaping.h). Options:
//       MaskShapingCalculatorOptions.
//   MaskMatteCalculator       MASK_GPU -> IMAGE_GPU: the mask as a grey
//       matte, a BGRA buffer whose four channels hold the value.
//   MaskCutoutCalculator      IMAGE_GPU, MASK_GPU -> IMAGE_GPU: the person
//       cut out, a BGRA buffer with the frame's colours and the mask as
//       alpha (straight, not premultiplied).
//
// Masks come in as the segmentation stage writes them (BGRA, the value in
// red) or as 8-bit gray, and go out as BGRA masks of the same size at the
// input timestamp (red = alpha = the value). One output per mask; a
// timestamp without a mask yields none; where a stage's frame is missing,
// the mask goes on unchanged (the cut-out, which needs the frame's colours,
// then yields none). Options out of range fail the stage at Open.
// Each stage runs on one kernel thread at a time (the kit calls Process
// once at a time per node).
#ifndef VELMORA_FRONTEND_STAGES_MASK_STAGES_H_
#define VELMORA_FRONTEND_STAGES_MASK_STAGES_H_

namespace velmora::stages {

// The stage names, as graph resources write them.
inline constexpr char kMaskSmoothing[] = "MaskSmoothingCalculator";
inline constexpr char kMaskRefinement[] = "MaskRefinementCalculator";
inline constexpr char kMaskShaping[] = "MaskShapingCalculator";
inline constexpr char kMaskMatte[] = "MaskMatteCalculator";
inline constexpr char kMaskCutout[] = "MaskCutoutCalculator";

}  // namespace velmora::stages

#endif  // VELMORA_FRONTEND_STAGES_MASK_STAGES_H_
