// GStreamer's object types, declared as GStreamer declares them, so that headers passing
// elements, samples or messages between libraries need neither GStreamer's nor GLib's headers.
// Repeating these typedefs beside GStreamer's own is valid C++: they name the same types.
#pragma once

extern "C" {
typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GstCaps GstCaps;
typedef struct _GstSample GstSample;
typedef struct _GstBuffer GstBuffer;
typedef struct _GstAppSink GstAppSink;
typedef struct _GstAppSrc GstAppSrc;
}
