// velmorasegment: the GStreamer element over the Velmora segmenter. BGRA
// video in; out, one buffer per input buffer, with its timestamps, duration
// and flags, showing what the "view" property asks for, as the velmora
// command's views do: the bundle graph resource's output, the person mask
// (GRAY8), or the frame with the person tinted, its background blurred or
// replaced (BGRA). See segment_flow.h for how frames, events, flushes and
// failures move through it.
//
// Properties (changed only in the NULL and READY states):
//   view        output | mask | overlay | blur | replace
//   model       auto (by the frame's shape) | square | landscape
//   bundle      a folder holding the model files (and the output view's
//               graph resource); empty for the library's own bundle
//   background  the replace view's picture file
//   timeout     seconds the segmenter may hold frames without delivering
//               any before the element posts a stall error (default 30,
//               as the velmora command's; 0 waits for ever)
#ifndef VELMORA_GSTREAMER_GST_VELMORA_SEGMENT_H_
#define VELMORA_GSTREAMER_GST_VELMORA_SEGMENT_H_

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VELMORA_SEGMENT (gst_velmora_segment_get_type())
G_DECLARE_FINAL_TYPE(GstVelmoraSegment, gst_velmora_segment, GST,
                     VELMORA_SEGMENT, GstElement)

// Registers "velmorasegment" with `plugin`.
gboolean gst_velmora_segment_register(GstPlugin* plugin);

// Registers the plugin with the running program itself, for programs that
// link the element instead of loading it from the plugin path (tests).
gboolean gst_velmora_register_static(void);

G_END_DECLS

#endif  // VELMORA_GSTREAMER_GST_VELMORA_SEGMENT_H_
