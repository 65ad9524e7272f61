// SegmentSession: one run of a Velmora segmenter for a velmorasegment
// element: the graph resource of a view and model, composed as the velmora
// command composes it (tools/velmora/view_graphs.h) from the command's view
// graph resources, which ship in the element's own bundle (gstvelmora.bundle
// beside the plugin), the bundle the models come from, the segmenter started
// over them, and a watcher that reports the end of a run the session did not
// end itself (a stage that failed, a model that could not be loaded).
//
// Start() creates and starts the segmenter; a graph resource that cannot be
// loaded or a graph that does not start is an error carrying the
// segmenter's log line ("Failed to load graph config: ..." or "Failed to
// start graph: ..."). Submit() hands one frame to the segmenter and says
// whether the graph took it: the caller keeps fewer than
// Velmora::kMaxFramesInFlight frames undelivered, so a refusal means the
// graph has failed.
//
// Threads: Submit() from one thread at a time. The listener's OnFrame runs on
// the kit's worker threads, one delivery at a time, in frame order;
// OnRunFailed runs at most once, on the watcher's thread; once the destructor
// has begun it is no longer called, and the destructor waits for a call
// already under way. The destructor tears the segmenter down (cancel,
// close, wait for the run's end) and joins the watcher; frames still in
// flight are not delivered. It must not run inside a delivery, and the
// listener must outlive the session.
#ifndef VELMORA_GSTREAMER_SEGMENT_SESSION_H_
#define VELMORA_GSTREAMER_SEGMENT_SESSION_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/cv_pixel_buffer.h"
#include "tools/velmora/command_line.h"
#include "tools/velmora/model_bundle_lease.h"

namespace velmora::gst {

class ElementSegmenter;

struct SessionConfig {
  cli::View view = cli::View::kOutput;
  cli::Model model = cli::Model::kSquare;
  // The folder of model files (and of the output view's graph resource);
  // empty for the library's own bundle.
  std::string bundle_folder;
  // The replace view's picture (an absolute path).
  std::string background;
};

class SegmentSession {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // One output frame; the buffer is valid for the call (retain to keep).
    virtual void OnFrame(CVPixelBufferRef output) = 0;
    // The run ended on its own: the graph failed.
    virtual void OnRunFailed(const std::string& message) = 0;
  };

  static absl::StatusOr<std::unique_ptr<SegmentSession>> Start(
      const SessionConfig& config, Listener* listener);
  ~SegmentSession();
  SegmentSession(const SegmentSession&) = delete;
  SegmentSession& operator=(const SegmentSession&) = delete;

  bool Submit(CVPixelBufferRef frame);

  const SessionConfig& config() const { return config_; }

 private:
  class Delivery;
  SegmentSession(const SessionConfig& config, Listener* listener);

  SessionConfig config_;
  Listener* listener_;
  std::unique_ptr<cli::ModelBundleLease> lease_;
  std::shared_ptr<Delivery> delivery_;
  std::shared_ptr<ElementSegmenter> segmenter_;
  std::atomic<bool> ending_{false};
  std::thread watcher_;
};

}  // namespace velmora::gst

#endif  // VELMORA_GSTREAMER_SEGMENT_SESSION_H_
