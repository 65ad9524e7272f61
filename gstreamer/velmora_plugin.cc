// The plugin that GStreamer loads from its plugin path: one element,
// velmorasegment.
#include <gst/gst.h>

#include "gstreamer/gst_velmora_segment.h"

#define PACKAGE "velmora"

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_velmora_segment_register(plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, velmora,
                  "Person segmentation with the Velmora library", plugin_init,
                  VELMORA_VERSION, "Apache 2.0", "velmora", "Velmora")
