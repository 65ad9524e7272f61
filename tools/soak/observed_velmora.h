// ObservedVelmora: the segmenter, unchanged, with a window on its
// deliveries for long runs and fault tests. The graph object hands each
// output frame to it together with the frame's timestamp (it implements the
// timestamped output interface, which the graph object prefers); it tells
// its observer, then handles the frame exactly as Velmora does, then tells
// the observer again. Since every submission uses up the next timestamp,
// the timestamp says which submission a delivery belongs to.
//
// The graph resource is read from the bundle set with setGraphBundle, or
// from the library's own bundle (Velmora's) when none is set.
//
// Threads: the observer is called on the pipeline's worker threads, one
// delivery at a time. Set it before startGraph.
#ifndef VELMORA_TOOLS_SOAK_OBSERVED_VELMORA_H_
#define VELMORA_TOOLS_SOAK_OBSERVED_VELMORA_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kit/framework/kit_graph.h"
#include "kit/framework/timestamp.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"

namespace velmora::soak {

class DeliveryObserver {
 public:
  virtual ~DeliveryObserver() = default;
  // Before the segmenter handles the frame.
  virtual void WillDeliver(KitGraph* graph, CVPixelBufferRef pixelBuffer,
                           kit::Timestamp timestamp) = 0;
  // After the segmenter handled it.
  virtual void DidDeliver() = 0;
  // When the segmenter's destruction begins (its last reference went, on
  // whichever thread held it: the one that released it, or a delivery that
  // kept it alive until it returned). Nothing is delivered after it.
  virtual void WillBeDestroyed() {}
};

class ObservedVelmora : public Velmora,
                        public KitGraphTimestampedPixelBufferOutput {
 public:
  explicit ObservedVelmora(InitKey key) : Velmora(key) {}
  ~ObservedVelmora() override;

  static std::shared_ptr<NSBundle> classBundle();
  // Null restores the library's own bundle. Affects later init() calls.
  static void setGraphBundle(std::shared_ptr<NSBundle> bundle);

  // Not owned; must outlive the segmenter's run.
  void setObserver(DeliveryObserver* observer) { observer_.store(observer); }

  void kitGraphDidOutputPixelBufferAtTimestamp(
      KitGraph* graph, CVPixelBufferRef pixelBuffer,
      const std::string& streamName, kit::Timestamp timestamp) override;

 private:
  std::atomic<DeliveryObserver*> observer_{nullptr};
};

// The position of the submission that used up `timestamp`: 0 for a graph
// object's first submission, 1 for the next, and so on.
std::int64_t SubmissionIndex(kit::Timestamp timestamp);

}  // namespace velmora::soak

#endif  // VELMORA_TOOLS_SOAK_OBSERVED_VELMORA_H_
