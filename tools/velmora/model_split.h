// Pictures of mixed shapes under the default model choice: each picture is
// segmented by the model its own shape picks (landscape for pictures wider
// than 4:3, square otherwise), not by the first picture's. A run goes over
// the pictures once through ModelSplitSource with the first picture's model,
// passing over the pictures the other model is for and keeping their paths,
// which a second run then reads with that model. Outputs are named after the
// pictures, so the order in which they are written does not matter.
//
// Used by one thread at a time, like the source it wraps.
#ifndef VELMORA_TOOLS_VELMORA_MODEL_SPLIT_H_
#define VELMORA_TOOLS_VELMORA_MODEL_SPLIT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/views.h"
#include "tools/velmora/frame_source.h"

namespace velmora::cli {

class ModelSplitSource : public FrameSource {
 public:
  // `inner` gives pictures (SourceFrame::path set) and outlives this.
  ModelSplitSource(FrameSource& inner, frontend::Model model)
      : inner_(inner), model_(model) {}

  // The next picture that `model` is for; the others' paths go to
  // deferred().
  absl::StatusOr<bool> Next(frontend::FramePools& pools,
                            SourceFrame* frame) override;

  std::int64_t expected_frames() const override {
    return inner_.expected_frames();
  }
  double frames_per_second() const override { return 0; }
  cv::Size first_size() const override { return inner_.first_size(); }
  bool is_video() const override { return false; }
  void Cancel() override { inner_.Cancel(); }

  // The pictures passed over, in their order.
  const std::vector<std::string>& deferred() const { return deferred_; }

 private:
  FrameSource& inner_;
  const frontend::Model model_;
  std::vector<std::string> deferred_;
};

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_MODEL_SPLIT_H_
