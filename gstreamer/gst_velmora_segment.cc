/*
 * Implements a GStreamer video filter with one sink and one source pad: BGRA frames come in, and
 * BGRA or GRAY8 frames go out, depending on the view. Pad functions and state changes reach the
 * element's state through one Instance pointer; they hand buffers, flushes, drains and new caps to
 * its SegmentFlow, while caps and latency queries are answered here. Settings can be written only
 * up to READY and go to the flow as one copy on the way to PAUSED. Leaving PAUSED has a fixed
 * order: unblock the flow, let the parent class deactivate the pads, wait until no pad function is
 * inside, then stop the flow.
 */
#include "gstreamer/gst_velmora_segment.h"

#include <gst/video/video.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "frontend/controls.h"
#include "frontend/views.h"
#include "gstreamer/segment_flow.h"

namespace {

using velmora::frontend::Quality;
using velmora::frontend::View;
using velmora::gst::ElementSettings;
using velmora::gst::ModelChoice;
using velmora::gst::SegmentFlow;

// Must agree with the format in sink_template: ConvertFormat picks and rewrites structures by this
// string, while the template bounds what the sink pad accepts.
constexpr char kInputFormat[] = "BGRA";

// A macro rather than a constant, because the templates join it to their own string literals at
// compile time. Both pads share it, as a frame keeps its size and rate on the way through. The
// lower bound 0/1 admits streams of variable frame rate.
#define VELMORA_VIDEO_RANGE                                   \
  "width = (int) [ 1, 16384 ], height = (int) [ 1, 16384 ], " \
  "framerate = (fraction) [ 0/1, MAX ]"

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(
        "video/x-raw, format = (string) BGRA, " VELMORA_VIDEO_RANGE));

// Lists both formats because the view is not known when the class is set up; QueryCaps narrows the
// answer to the one format the current view produces.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { BGRA, GRAY8 "
                    "}, " VELMORA_VIDEO_RANGE));

// GObject reserves property id 0, so PROP_0 only holds that place. Each id ties an installed
// property to its cases in SetProperty and GetProperty.
enum {
  PROP_0,
  PROP_VIEW,
  PROP_MODEL,
  PROP_BUNDLE,
  PROP_BACKGROUND,
  PROP_QUALITY,
  PROP_SMOOTHING,
  PROP_REFINE,
  PROP_REFINE_RADIUS,
  PROP_THRESHOLD,
  PROP_SOFTNESS,
  PROP_FEATHER,
  PROP_BLUR_STRENGTH,
  PROP_TIMEOUT,
};

// GObject refuses a second registration under the same type name, so call_once lets one thread
// register while others wait for the result.
GType view_get_type() {
  static GType type = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    // Static because GObject keeps the pointer instead of copying the table; the all-zero entry
    // ends it. The last string of an entry is the nick, the word a pipeline description uses, as
    // in view=mask.
    static const GEnumValue values[] = {
        {static_cast<gint>(View::kOutput),
         "The graph resource's output_video (BGRA): the bundle's own "
         "pipeline",
         "output"},
        {static_cast<gint>(View::kMask),
         "The person mask, one 8-bit value per pixel (GRAY8)", "mask"},
        {static_cast<gint>(View::kOverlay),
         "The frame with the person tinted (BGRA)", "overlay"},
        {static_cast<gint>(View::kBlur),
         "The person sharp over a blurred background (BGRA)", "blur"},
        {static_cast<gint>(View::kMatte),
         "The person mask as a grey matte (BGRA; alpha holds it too)", "matte"},
        {static_cast<gint>(View::kCutout),
         "The person cut out: the frame's colours, the mask as alpha (BGRA)",
         "cutout"},
        {static_cast<gint>(View::kReplace),
         "The person over the background picture (BGRA)", "replace"},
        {0, nullptr, nullptr},
    };
    type = g_enum_register_static("GstVelmoraSegmentView", values);
  });
  return type;
}

// Built like view_get_type. The numbers are those of ModelChoice itself, which is what lets
// SetProperty and GetProperty convert with a plain cast.
GType model_get_type() {
  static GType type = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    static const GEnumValue values[] = {
        {static_cast<gint>(ModelChoice::kAuto),
         "By the frame's shape: landscape for frames wider than 4:3", "auto"},
        {static_cast<gint>(ModelChoice::kSquare),
         "The square model (velmora.tflite, 256x256)", "square"},
        {static_cast<gint>(ModelChoice::kLandscape),
         "The landscape model (velmora_landscape.tflite, 256x144)",
         "landscape"},
        {0, nullptr, nullptr},
    };
    type = g_enum_register_static("GstVelmoraSegmentModel", values);
  });
  return type;
}

GType quality_get_type() {
  static GType type = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    static const GEnumValue values[] = {
        {static_cast<gint>(Quality::kFast),
         "The library's models (velmora.tflite, velmora_landscape.tflite)",
         "fast"},
        {static_cast<gint>(Quality::kAccurate),
         "The accurate tier's models (velmora_accurate.tflite, "
         "velmora_accurate_landscape.tflite)",
         "accurate"},
        {0, nullptr, nullptr},
    };
    type = g_enum_register_static("GstVelmoraSegmentQuality", values);
  });
  return type;
}

// Used both for caps queries and for the CAPS event, so that what the element promises and what it
// configures come from the same rule.
const char* OutputFormat(View view) {
  return view == View::kMask ? "GRAY8" : kInputFormat;
}

// The structures of `caps` that allow the video format `from`, with `to` as
// their format instead (a new reference). Colour information is dropped when
// the format changes.
GstCaps* ConvertFormat(GstCaps* caps, const char* from, const char* to,
                       GstPadTemplate* to_template) {
  // ANY caps hold no structures that could be rewritten, so the template of the target side stands
  // in for them; the loop below then narrows its format to `to`.
  GstCaps* result;
  if (gst_caps_is_any(caps)) {
    result = gst_pad_template_get_caps(to_template);
  } else {
    // The intersection drops structures that cannot carry `from` and cuts format lists down to it:
    // { BGRA, RGBA } becomes BGRA. If nothing is left, the loop has nothing to do and the caller
    // gets empty caps, which the CAPS event treats as a refusal.
    GstCaps* only = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                        from, nullptr);
    result = gst_caps_intersect(caps, only);
    gst_caps_unref(only);
  }
  // Template caps are shared, and an intersection may return shared caps too. This call gives up
  // our reference and returns caps that are ours alone, copying if needed; setting fields on
  // shared caps is not allowed.
  result = gst_caps_make_writable(result);
  const bool changes = g_strcmp0(from, to) != 0;
  for (guint i = 0; i < gst_caps_get_size(result); ++i) {
    GstStructure* structure = gst_caps_get_structure(result, i);
    gst_structure_set(structure, "format", G_TYPE_STRING, to, nullptr);
    if (changes) {
      // An RGB colour matrix says nothing useful about GRAY8. Both fields are optional in raw
      // video caps, so without them the defaults of the new format apply.
      gst_structure_remove_fields(structure, "colorimetry", "chroma-site",
                                  nullptr);
    }
  }
  return result;
}

// The element's own state. Made whole before it is published to the
// element's other threads through an atomic pointer; its properties are
// guarded by a std::mutex rather than the object lock, and every pad
// function counts itself in and out, so that the session is ended, and the
// state freed, only once no pad function is inside: what the element shares
// between threads is ordered by means the C++ memory model (and
// ThreadSanitizer) can see, not only by GStreamer's own locking.
struct Instance {
  // The pads are borrowed: the element owns them once gst_velmora_segment_init has added them, and
  // no reference is taken here.
  Instance(GstElement* element, GstPad* sink, GstPad* src)
      : sinkpad(sink), srcpad(src), flow(element, src) {}
  GstPad* sinkpad;
  GstPad* srcpad;
  std::mutex settings_mutex;
  ElementSettings settings;
  SegmentFlow flow;

  std::mutex calls_mutex;
  std::condition_variable calls_done;
  // How many pad functions are inside, guarded by calls_mutex. It can exceed one even on a single
  // thread, for example when a buffer pushed downstream makes the peer query our source pad from
  // within the push.
  int calls = 0;

  // Returns once the count is seen at zero, but does not keep later calls out. Must not be called
  // from within a pad function, which would then wait for itself.
  void WaitForCalls() {
    std::unique_lock<std::mutex> lock(calls_mutex);
    calls_done.wait(lock, [this] { return calls == 0; });
  }
};

}  // namespace

// `parent` must come first, since GObject casts between the two struct types by address. GObject
// allocates this struct as zeroed memory and runs no C++ constructors, so the C++ state sits
// behind a pointer that init creates and Finalize deletes.
struct _GstVelmoraSegment {
  GstElement parent;
  Instance* instance;
};

// Defines the type function and gst_velmora_segment_parent_class, and expects the static functions
// gst_velmora_segment_class_init and gst_velmora_segment_init further down, so those names are
// fixed.
G_DEFINE_TYPE(GstVelmoraSegment, gst_velmora_segment, GST_TYPE_ELEMENT)

namespace {

// The acquire load pairs with the release store in gst_velmora_segment_init: a thread that sees
// the pointer also sees the finished Instance behind it.
Instance* Self(gpointer object) {
  return __atomic_load_n(&GST_VELMORA_SEGMENT(object)->instance,
                         __ATOMIC_ACQUIRE);
}

// A pad function's stay in the element.
class Call {
 public:
  // Must be the first thing a pad function creates, so that its stay is counted before it touches
  // the flow. The mutex is held only for the count, so nested calls do not deadlock.
  explicit Call(GstObject* parent) : self_(Self(parent)) {
    std::lock_guard<std::mutex> lock(self_->calls_mutex);
    ++self_->calls;
  }
  ~Call() {
    std::lock_guard<std::mutex> lock(self_->calls_mutex);
    // Notifies while still holding the mutex: a waiter cannot leave WaitForCalls, and so cannot go
    // on to delete the Instance, before this thread has finished with the condition variable.
    if (--self_->calls == 0) self_->calls_done.notify_all();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  Instance* operator->() const { return self_; }
  Instance* get() const { return self_; }

 private:
  Instance* self_;
};

// Returns a copy, so callers see one consistent set of values and hold no lock while they
// negotiate or query peers, which can call back into this element.
ElementSettings Settings(Instance* self) {
  std::lock_guard<std::mutex> lock(self->settings_mutex);
  return self->settings;
}

// Answers for one pad by asking the peer beyond the other pad and translating formats both ways.
// With the mask view, a downstream peer that takes GRAY8 at 640x480 makes the sink pad answer BGRA
// at 640x480: sizes and rates pass through, only the format is swapped.
GstCaps* QueryCaps(Instance* self, GstPad* pad, GstCaps* filter) {
  const char* out_format = OutputFormat(Settings(self).view);
  const bool sink = pad == self->sinkpad;
  GstPad* other = sink ? self->srcpad : self->sinkpad;
  const char* here = sink ? kInputFormat : out_format;
  const char* there = sink ? out_format : kInputFormat;
  GstPadTemplate* here_template = GST_PAD_PAD_TEMPLATE(pad);
  GstPadTemplate* there_template = GST_PAD_PAD_TEMPLATE(other);

  // The filter is written in this pad's format; unconverted, a BGRA filter would rule out every
  // GRAY8 answer from the far peer.
  GstCaps* other_filter =
      filter != nullptr ? ConvertFormat(filter, here, there, there_template)
                        : nullptr;
  // With no peer linked this yields the filter, or ANY when there is none; ConvertFormat turns ANY
  // into this pad's template caps.
  GstCaps* peer = gst_pad_peer_query_caps(other, other_filter);
  if (other_filter != nullptr) gst_caps_unref(other_filter);
  GstCaps* mapped = ConvertFormat(peer, there, here, here_template);
  gst_caps_unref(peer);
  GstCaps* allowed = gst_pad_template_get_caps(here_template);
  GstCaps* result = gst_caps_intersect(mapped, allowed);
  gst_caps_unref(mapped);
  gst_caps_unref(allowed);
  if (filter != nullptr) {
    // The filter goes first and sets the order of the result, because the caller lists its caps by
    // preference.
    GstCaps* filtered =
        gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = filtered;
  }
  return result;
}

// An event function owns its event, so each path either passes it on, which hands over the
// reference, or unrefs it.
gboolean SinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  Call self(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
      // FLUSH_START is not serialized with the data: it can arrive on another thread while the
      // streaming thread is still inside SinkChain, so two Calls may be counted at once.
      self->flow.FlushStart();
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_FLUSH_STOP:
      self->flow.FlushStop();
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      // The event describes the input, so it is consumed here rather than forwarded. With the mask
      // view, BGRA at 1280x720 gives output caps of GRAY8 at 1280x720, and the flow receives both.
      GstCaps* out_caps = ConvertFormat(caps, kInputFormat,
                                        OutputFormat(Settings(self.get()).view),
                                        GST_PAD_PAD_TEMPLATE(self->srcpad));
      // The empty check comes first, so Configure never sees output caps without a structure.
      // FALSE tells upstream that the caps were refused.
      const bool ok =
          !gst_caps_is_empty(out_caps) && self->flow.Configure(caps, out_caps);
      gst_caps_unref(out_caps);
      gst_event_unref(event);
      return ok;
    }
    case GST_EVENT_EOS:
      // Every frame before EOS goes out before it.
      if (!self->flow.Drain()) {
        // After a failed drain the EOS stops here, since passing it on would tell downstream that
        // the stream had ended in order.
        gst_event_unref(event);
        return FALSE;
      }
      return gst_pad_push_event(self->srcpad, event);
    default:
      // GST_EVENT_IS_SERIALIZED, without mixing the two enumerations.
      if ((static_cast<unsigned>(GST_EVENT_TYPE(event)) &
           static_cast<unsigned>(GST_EVENT_TYPE_SERIALIZED)) != 0) {
        // A serialized event, such as SEGMENT or TAG, holds a place between buffers, so the frames
        // received before it must leave first. The event is passed on whatever the drain returns.
        self->flow.Drain();
      }
      return gst_pad_event_default(pad, parent, event);
  }
}

GstFlowReturn SinkChain(GstPad* /*pad*/, GstObject* parent, GstBuffer* buffer) {
  Call self(parent);
  // A chain function owns its buffer; that duty passes to the flow along with the buffer.
  return self->flow.Chain(buffer);
}

gboolean SinkQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  Call self(parent);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      GstCaps* caps = QueryCaps(self.get(), pad, filter);
      gst_query_set_caps_result(query, caps);
      // The query keeps a reference of its own, so ours must be dropped.
      gst_caps_unref(caps);
      return TRUE;
    }
    case GST_QUERY_ALLOCATION:
      // Input frames are read where they lie, with any row stride.
      gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
      // Answered here and not passed on, as downstream's buffers may have another format. No pool
      // is proposed, so upstream allocates its own buffers.
      return TRUE;
    default:
      // ACCEPT_CAPS ends up here too. Its default handling queries this pad's caps again, so
      // QueryCaps decides that answer as well, through a nested Call.
      return gst_pad_query_default(pad, parent, query);
  }
}

gboolean SrcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  Call self(parent);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      GstCaps* caps = QueryCaps(self.get(), pad, filter);
      gst_query_set_caps_result(query, caps);
      gst_caps_unref(caps);
      return TRUE;
    }
    case GST_QUERY_LATENCY: {
      // Upstream's figures are the base of the sum, so without them there is no answer to give.
      if (!gst_pad_peer_query(self->sinkpad, query)) return FALSE;
      gboolean live = FALSE;
      GstClockTime min = 0;
      GstClockTime max = GST_CLOCK_TIME_NONE;
      gst_query_parse_latency(query, &live, &min, &max);
      const GstClockTime ours = self->flow.Latency();
      min += ours;
      // Upstream at 20 to 100 ms plus 33 ms of ours gives 53 to 133 ms. GST_CLOCK_TIME_NONE means
      // no upper limit and is the largest 64-bit value; adding to it would wrap round to a tiny
      // maximum.
      if (GST_CLOCK_TIME_IS_VALID(max)) max += ours;
      gst_query_set_latency(query, live, min, max);
      return TRUE;
    }
    default:
      return gst_pad_query_default(pad, parent, query);
  }
}

GstStateChangeReturn ChangeState(GstElement* element,
                                 GstStateChange transition) {
  Instance* self = Self(element);
  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      // Runs before the parent class activates the pads, so no buffer arrives ahead of the
      // session, and a failure leaves the element in READY. The settings are copied here;
      // SetProperty turns changes away once PAUSED is reached.
      if (!self->flow.Prepare(Settings(self))) {
        return GST_STATE_CHANGE_FAILURE;
      }
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      // A streaming thread waiting for a slot or a drain must leave before
      // the pads can be deactivated.
      self->flow.Unblock();
      break;
    default:
      break;
  }
  // On the way down, the parent class deactivates the pads, which waits for the streaming thread
  // to leave its chain function.
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_velmora_segment_parent_class)
          ->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    // Queries do not hold the stream lock, so one may still be inside after the pads are
    // deactivated; Stop must not end the session under it. Both steps run whatever the parent
    // class returned.
    self->WaitForCalls();
    self->flow.Stop();
  }
  return result;
}

void SetProperty(GObject* object, guint id, const GValue* value,
                 GParamSpec* property) {
  Instance* self = Self(object);
  // The object lock guards the element's state field. It is released before settings_mutex is
  // taken, so the two are never held together here. States rise from NULL through READY and PAUSED
  // to PLAYING, so the comparison holds for the last two.
  GST_OBJECT_LOCK(object);
  const bool running = GST_STATE(object) > GST_STATE_READY;
  GST_OBJECT_UNLOCK(object);
  if (running) {
    GST_WARNING_OBJECT(object,
                       "%s can be changed only in the NULL and READY "
                       "states; the change is ignored",
                       g_param_spec_get_name(property));
    return;
  }
  std::lock_guard<std::mutex> lock(self->settings_mutex);
  switch (id) {
    case PROP_VIEW:
      // GObject checks a value against the property's specification before calling this function,
      // so the cast yields one of the registered views.
      self->settings.view = static_cast<View>(g_value_get_enum(value));
      break;
    case PROP_MODEL:
      self->settings.model = static_cast<ModelChoice>(g_value_get_enum(value));
      break;
    case PROP_QUALITY:
      self->settings.quality = static_cast<Quality>(g_value_get_enum(value));
      break;
    case PROP_SMOOTHING:
      self->settings.controls.smoothing = g_value_get_double(value);
      break;
    case PROP_REFINE:
      self->settings.controls.refine = g_value_get_boolean(value);
      break;
    case PROP_REFINE_RADIUS:
      self->settings.controls.refine_radius = g_value_get_int(value);
      break;
    case PROP_THRESHOLD:
      self->settings.controls.threshold = g_value_get_double(value);
      break;
    case PROP_SOFTNESS:
      self->settings.controls.softness = g_value_get_double(value);
      break;
    case PROP_FEATHER:
      self->settings.controls.feather = g_value_get_int(value);
      break;
    case PROP_BLUR_STRENGTH:
      self->settings.controls.blur_strength = g_value_get_int(value);
      break;
    case PROP_TIMEOUT:
      self->settings.timeout_seconds = g_value_get_double(value);
      break;
    case PROP_BUNDLE: {
      const char* bundle = g_value_get_string(value);
      // A string property may be set to NULL, from which a std::string cannot be built; it is
      // stored as empty and reads back as "".
      self->settings.bundle = bundle != nullptr ? bundle : "";
      break;
    }
    case PROP_BACKGROUND: {
      const char* background = g_value_get_string(value);
      self->settings.background = background != nullptr ? background : "";
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
  }
}

void GetProperty(GObject* object, guint id, GValue* value,
                 GParamSpec* property) {
  // Reading works in every state, also while frames flow, because it uses a copy taken under the
  // mutex.
  const ElementSettings settings = Settings(Self(object));
  switch (id) {
    case PROP_VIEW:
      g_value_set_enum(value, static_cast<gint>(settings.view));
      break;
    case PROP_MODEL:
      g_value_set_enum(value, static_cast<gint>(settings.model));
      break;
    case PROP_QUALITY:
      g_value_set_enum(value, static_cast<gint>(settings.quality));
      break;
    case PROP_SMOOTHING:
      g_value_set_double(value, settings.controls.smoothing);
      break;
    case PROP_REFINE:
      g_value_set_boolean(value, settings.controls.refine);
      break;
    case PROP_REFINE_RADIUS:
      g_value_set_int(value, settings.controls.refine_radius);
      break;
    case PROP_THRESHOLD:
      g_value_set_double(value, settings.controls.threshold);
      break;
    case PROP_SOFTNESS:
      g_value_set_double(value, settings.controls.softness);
      break;
    case PROP_FEATHER:
      g_value_set_int(value, settings.controls.feather);
      break;
    case PROP_BLUR_STRENGTH:
      g_value_set_int(value, settings.controls.blur_strength);
      break;
    case PROP_TIMEOUT:
      g_value_set_double(value, settings.timeout_seconds);
      break;
    case PROP_BUNDLE:
      // g_value_set_string copies the text, so it outlives the local settings.
      g_value_set_string(value, settings.bundle.c_str());
      break;
    case PROP_BACKGROUND:
      g_value_set_string(value, settings.background.c_str());
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
  }
}

// Runs when the last reference is gone. The state goes before the parent class finalizes, because
// the flow was built with a pointer to this element, which must still be there while the flow is
// destroyed.
void Finalize(GObject* object) {
  Instance* self = Self(object);
  self->WaitForCalls();
  delete self;
  G_OBJECT_CLASS(gst_velmora_segment_parent_class)->finalize(object);
}

gboolean PluginInit(GstPlugin* plugin) {
  return gst_velmora_segment_register(plugin);
}

}  // namespace

static void gst_velmora_segment_class_init(GstVelmoraSegmentClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  // The accessors must be in place before the first property is installed: GObject rejects a
  // writable property on a class without set_property, and likewise a readable one without
  // get_property.
  object_class->set_property = SetProperty;
  object_class->get_property = GetProperty;
  object_class->finalize = Finalize;
  element_class->change_state = ChangeState;

  // With G_PARAM_STATIC_STRINGS GObject keeps the name and description pointers, so they must be
  // literals or live as long. GST_PARAM_MUTABLE_READY only documents when a change is allowed;
  // SetProperty enforces it.
  const auto flags = static_cast<GParamFlags>(
      G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object_class, PROP_VIEW,
      g_param_spec_enum("view", "View", "What each output buffer shows",
                        view_get_type(), static_cast<gint>(View::kOutput),
                        flags));
  g_object_class_install_property(
      object_class, PROP_MODEL,
      g_param_spec_enum("model", "Model", "The segmentation model",
                        model_get_type(), static_cast<gint>(ModelChoice::kAuto),
                        flags));
  g_object_class_install_property(
      object_class, PROP_QUALITY,
      g_param_spec_enum("quality", "Quality",
                        "The model tier: fast, or accurate (its model files "
                        "in the same bundle)",
                        quality_get_type(), static_cast<gint>(Quality::kFast),
                        flags));
  // The mask effects, with the ranges and defaults of every front end
  // (frontend/controls.h); a value out of range is refused by GObject.
  namespace fe = velmora::frontend;
  // The properties are not construct properties, so GObject never applies these defaults to a new
  // element. They only tell users what to expect, and must therefore match what a fresh
  // ElementSettings holds.
  const fe::Controls defaults;
  g_object_class_install_property(
      object_class, PROP_SMOOTHING,
      g_param_spec_double("smoothing", "Smoothing",
                          "Temporal smoothing of the mask where the frame "
                          "holds still: 0 off, 1 strongest",
                          fe::kMinSmoothing, fe::kMaxSmoothing,
                          defaults.smoothing, flags));
  g_object_class_install_property(
      object_class, PROP_REFINE,
      g_param_spec_boolean("refine", "Refine",
                           "Edge refinement guided by the full-resolution "
                           "frame",
                           defaults.refine, flags));
  g_object_class_install_property(
      object_class, PROP_REFINE_RADIUS,
      g_param_spec_int("refine-radius", "Refine radius",
                       "The edge refinement's window radius in pixels",
                       fe::kMinRefineRadius, fe::kMaxRefineRadius,
                       defaults.refine_radius, flags));
  g_object_class_install_property(
      object_class, PROP_THRESHOLD,
      g_param_spec_double("threshold", "Threshold",
                          "The mask value at the middle of the edge ramp",
                          fe::kMinThreshold, fe::kMaxThreshold,
                          defaults.threshold, flags));
  g_object_class_install_property(
      object_class, PROP_SOFTNESS,
      g_param_spec_double("softness", "Softness",
                          "The edge ramp's width: 0 cuts hard, 1 keeps the "
                          "mask's own soft edge",
                          fe::kMinSoftness, fe::kMaxSoftness, defaults.softness,
                          flags));
  g_object_class_install_property(
      object_class, PROP_FEATHER,
      g_param_spec_int("feather", "Feather",
                       "Pixels the edge moves, softened: negative inwards, "
                       "positive outwards",
                       fe::kMinFeather, fe::kMaxFeather, defaults.feather,
                       flags));
  g_object_class_install_property(
      object_class, PROP_BLUR_STRENGTH,
      g_param_spec_int("blur-strength", "Blur strength",
                       "The blur view's blur radius in pixels; 0 derives it "
                       "from the frame (the longer side / 48)",
                       fe::kMinBlurStrength, fe::kMaxBlurStrength,
                       defaults.blur_strength, flags));
  // The default is read from ElementSettings itself, so the two cannot drift apart. The upper
  // bound of 86400 seconds is one day.
  g_object_class_install_property(
      object_class, PROP_TIMEOUT,
      g_param_spec_double(
          "timeout", "Timeout",
          "Seconds the segmenter may hold frames without delivering any "
          "(while nothing downstream is taking a buffer) before the element "
          "posts an error; 0 waits for ever",
          0, 86400, ElementSettings{}.timeout_seconds, flags));
  g_object_class_install_property(
      object_class, PROP_BUNDLE,
      g_param_spec_string("bundle", "Bundle",
                          "A folder holding the model files (velmora.tflite, "
                          "velmora_landscape.tflite) and the output view's "
                          "graph resource (velmora_gpu.binarypb); empty for "
                          "the library's own bundle",
                          "", flags));

  g_object_class_install_property(
      object_class, PROP_BACKGROUND,
      g_param_spec_string("background", "Background",
                          "The replace view's picture file (PNG, JPEG, BMP, "
                          "WebP, TIFF, ...), scaled to cover each frame",
                          "", flags));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "Velmora person segmentation", "Filter/Effect/Video",
      "Segments the person in every frame: the person mask, or the frame "
      "with the person tinted, the background blurred or replaced",
      "Velmora");
  // Marks the enum types as part of the plugin's public interface, so that GStreamer's
  // documentation tools list their values. The cast is needed because C++ does not turn 0 into an
  // enumeration.
  gst_type_mark_as_plugin_api(view_get_type(),
                              static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(model_get_type(),
                              static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(quality_get_type(),
                              static_cast<GstPluginAPIFlags>(0));
}

static void gst_velmora_segment_init(GstVelmoraSegment* self) {
  GstElementClass* klass = GST_ELEMENT_GET_CLASS(self);
  GstPad* sinkpad = gst_pad_new_from_template(
      gst_element_class_get_pad_template(klass, "sink"), "sink");
  gst_pad_set_chain_function(sinkpad, SinkChain);
  gst_pad_set_event_function(sinkpad, SinkEvent);
  gst_pad_set_query_function(sinkpad, SinkQuery);
  GstPad* srcpad = gst_pad_new_from_template(
      gst_element_class_get_pad_template(klass, "src"), "src");
  // No event function is set on this pad, so upstream events such as seeks and QoS take
  // GStreamer's default way through the sink pad.
  gst_pad_set_query_function(srcpad, SrcQuery);
  // Published before the pads are added, since from then on other threads can reach the pad
  // functions, and Self does not check for null.
  __atomic_store_n(&self->instance,
                   new Instance(GST_ELEMENT(self), sinkpad, srcpad),
                   __ATOMIC_RELEASE);
  // The new pads carry floating references, which the element takes over here; this is what keeps
  // the Instance's plain pad pointers valid.
  gst_element_add_pad(GST_ELEMENT(self), sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), srcpad);
}

// GST_RANK_NONE keeps automatic plugging, such as decodebin's, from choosing the element; a
// pipeline has to name velmorasegment.
gboolean gst_velmora_segment_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "velmorasegment", GST_RANK_NONE,
                              GST_TYPE_VELMORA_SEGMENT);
}

// For programs that link the element in instead of loading a plugin file. gst_init must have run
// before; afterwards the element can be created by name like any other.
gboolean gst_velmora_register_static(void) {
  return gst_plugin_register_static(
      GST_VERSION_MAJOR, GST_VERSION_MINOR, "velmora",
      "Person segmentation with the Velmora library", PluginInit,
      VELMORA_VERSION, "Apache 2.0", "velmora", "Velmora", "velmora");
}
