"""The Segmenter: NumPy frames in, person masks or composited frames of a
view out, over one Velmora segmenter run by the native layer; and
segment_frame, one frame's view in one call."""

import collections
import os
import threading

from . import _velmora

MODELS = ("auto", "square", "landscape")
VIEWS = ("mask", "overlay", "output", "blur", "replace", "matte", "cutout")
QUALITIES = ("fast", "accurate")

# The controls every entry point takes as keywords, with their defaults
# (the mask effects' are every front end's: frontend/controls.h).
CONTROLS = {"quality": "fast", "smoothing": 0.9, "refine": False,
            "refine_radius": 8, "threshold": 0.5, "softness": 1.0,
            "feather": 0, "blur_strength": 0, "graph_threads": 0}
EFFECTS = ("smoothing", "refine", "refine_radius", "threshold", "softness",
           "feather", "blur_strength")

# The velmora command's view and model-selection graph resources.
_RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "graphs")


class Segmenter:
    """Segments the person in video frames.

    model: "square" (256x256 model input), "landscape" (256x144) or "auto",
        which picks landscape for frames wider than 4:3 and square otherwise,
        from the first frame; the choice then holds for the segmenter's life.
    bundle: a folder holding the graph resource velmora_gpu.binarypb and the
        model files (velmora.tflite, velmora_landscape.tflite); None for the
        library's own bundle. The segmenter runs that graph resource, whose
        output_video carries the mask in its red channel, as the library's
        does. One process reads models from one bundle at a time.
    view: what the pipeline makes of each frame, the velmora command's
        views: "output" (what the bundle's graph resource puts on its
        output stream: for the library's, the mask in the red channel),
        "mask" (the person mask in the red channel), "overlay" (the frame
        with the person tinted), "blur" (the background blurred, the person
        sharp), "replace" (the person over the picture or looping video
        `background`), "matte" (the mask as a grey matte) or "cutout" (the
        person cut out: the frame with the mask as its alpha).
    background: the replace view's picture (a path), and only its.
    timeout: seconds without any output, while frames are in flight, after
        which the pipeline is taken to have stopped delivering.
    quality: "fast" (the library's models) or "accurate" (the accurate
        tier: velmora_accurate.tflite, velmora_accurate_landscape.tflite,
        from the same bundle); a missing model file raises RuntimeError
        naming it.
    smoothing: temporal smoothing of the mask where the frame holds still,
        0 (off) to 1 (strongest); default 0.9.
    refine: edge refinement guided by the full-resolution frame (default
        False), with a window of refine_radius pixels (1 to 64, default 8).
    threshold, softness: the mask value at the middle of the edge and the
        width of the ramp around it, each 0 to 1 (defaults 0.5 and 1, which
        keep the mask's own soft edge; softness 0 cuts hard).
    feather: pixels the edge moves, softened: negative inwards, positive
        outwards (-100 to 100, default 0).
    blur_strength: the blur view's blur radius in pixels (0 to 1024; 0, the
        default, derives it from the frame size).
    graph_threads: the threads that run the graph's stages (inference, the
        mask stages), 1 to 256; 0, the default, takes the cores, at most 8.
    A control out of its range raises ValueError.

    Frames are H x W x 3 (BGR, as OpenCV reads them) or H x W x 4 (BGRA)
    uint8 arrays. A C-contiguous BGRA array is shared with the pipeline
    without a copy (do not write into it before its mask has come back);
    anything else is converted once. Masks are H x W uint8 arrays, 0-255;
    composited frames (segment_frame, stream_frames) H x W x 3 BGR uint8
    arrays, and those of the cutout view H x W x 4 BGRA (straight alpha,
    as cv2.imwrite stores in a PNG).

    The segmenter may be used from several threads at once. Use it as a
    context manager, or call close(), to end its pipeline.
    """

    def __init__(self, model="auto", bundle=None, *, view="output",
                 background=None, timeout=30.0, **controls):
        if model not in MODELS:
            raise ValueError(
                'model is "auto", "square" or "landscape", not %r' % (model,))
        check_view(view, background)
        self._controls = check_controls(controls)
        self._bundle = None if bundle is None else os.fspath(bundle)
        self._timeout = float(timeout)
        self._view = view
        self._background = (None if background is None
                            else os.fspath(background))
        self._lock = threading.Lock()
        self._closed = False
        self._pipeline = None
        if model != "auto":
            self._pipeline = self._open(model)

    @property
    def model(self):
        """"square" or "landscape"; "auto" until the first frame decides."""
        pipeline = self._pipeline
        return "auto" if pipeline is None else pipeline.model

    @property
    def view(self):
        return self._view

    @property
    def controls(self):
        """The controls in force (quality, ...), as a dict."""
        return dict(self._controls)

    @property
    def bundle(self):
        """The folder the models are read from, once the pipeline runs."""
        pipeline = self._pipeline
        return self._bundle if pipeline is None else pipeline.bundle

    def _pipeline_for(self, frame):
        pipeline = self._pipeline
        if pipeline is not None:
            return pipeline
        height, width = _velmora.frame_size(frame)
        with self._lock:
            if self._closed:
                raise RuntimeError("the segmenter is closed")
            if self._pipeline is None:
                self._pipeline = self._open(
                    _velmora.model_for_frame(width, height))
            return self._pipeline

    def _open(self, model):
        return _velmora.Pipeline(self._view, model, self._bundle,
                                 self._background, _RESOURCES, self._timeout,
                                 self._controls["quality"],
                                 {name: self._controls[name]
                                  for name in EFFECTS},
                                 self._controls["graph_threads"])

    def segment(self, frame):
        """The mask of one frame (the red channel of the view's output, so
        for the "output" and "mask" views); waits for it."""
        self._check_mask_view()
        return self._collect_one(frame, "mask")

    def segment_frame(self, frame):
        """The segmenter's view of one frame, H x W x 3 BGR (H x W x 4 BGRA
        for the cutout view); waits for it."""
        return self._collect_one(frame, self._picture_kind())

    def stream_frames(self, frames):
        """As stream, with the view of each frame (H x W x 3 BGR, or
        H x W x 4 BGRA for the cutout view) in place of its mask."""
        return self._stream(iter(frames), self._picture_kind())

    def _picture_kind(self):
        return "bgra" if self._view == "cutout" else "bgr"

    def _check_mask_view(self):
        if self._view not in ("output", "mask"):
            raise ValueError("the %s view gives composited frames: use "
                             "segment_frame or stream_frames" % self._view)

    def stream(self, frames):
        """An iterator of the masks of `frames` (any iterable), in order.

        Two frames are kept in flight, so the pipeline works on the next
        frames while the caller handles a mask; no frame is dropped. Frames
        are read ahead of the masks handed out. When `frames` raises, or
        yields something that is not a frame, the masks of the frames before
        come out first, then the error. Leaving the loop early (break or an
        exception) discards the frames still in flight.
        """
        self._check_mask_view()
        return self._stream(iter(frames), "mask")

    def _collect_one(self, frame, kind):
        pipeline = self._pipeline_for(frame)
        ticket = pipeline.submit(frame)
        try:
            return pipeline.collect(ticket, kind)
        except BaseException:
            pipeline.discard(ticket)
            raise

    def _stream(self, frames, kind):
        pending = collections.deque()
        pipeline = None
        failure = None
        try:
            while True:
                try:
                    frame = next(frames)
                except StopIteration:
                    break
                except Exception as error:  # The frames' source failed.
                    failure = error
                    break
                try:
                    if pipeline is None:
                        pipeline = self._pipeline_for(frame)
                    ticket = pipeline.submit(frame)
                except (TypeError, ValueError) as error:  # Not a frame.
                    failure = error
                    break
                pending.append(ticket)
                # The third ticket is granted once the first frame is out:
                # hand that one over while two stay in flight.
                if len(pending) > 2:
                    output = pipeline.collect(pending[0], kind)
                    pending.popleft()
                    yield output
            # The frames read before a failure still get their outputs.
            while pending:
                output = pipeline.collect(pending[0], kind)
                pending.popleft()
                yield output
            if failure is not None:
                raise failure
        finally:
            for ticket in pending:
                pipeline.discard(ticket)

    def close(self):
        """Ends the pipeline, waiting until its run has ended. Idempotent."""
        with self._lock:
            self._closed = True
            pipeline = self._pipeline
        if pipeline is not None:
            pipeline.close()

    @property
    def closed(self):
        return self._closed

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def __repr__(self):
        return "<velmora.Segmenter view=%s model=%s bundle=%s%s>" % (
            self._view, self.model, self.bundle,
            " closed" if self._closed else "")


def check_view(view, background):
    if view not in VIEWS:
        raise ValueError("view is one of %s, not %r"
                         % (", ".join('"%s"' % v for v in VIEWS), view))
    if (view == "replace") != (background is not None):
        raise ValueError("a background picture goes with the replace view, "
                         "and only there")


def check_controls(controls):
    """The controls given as keywords, checked, with the defaults of those
    not given: a dict. An unknown name raises TypeError, a bad value
    ValueError."""
    unknown = sorted(set(controls) - set(CONTROLS))
    if unknown:
        raise TypeError("unexpected keyword argument %r (the controls are %s)"
                        % (unknown[0], ", ".join(sorted(CONTROLS))))
    checked = dict(CONTROLS)
    checked.update(controls)
    if checked["quality"] not in QUALITIES:
        raise ValueError('quality is "fast" or "accurate", not %r'
                         % (checked["quality"],))
    _velmora.check_controls({name: checked[name] for name in EFFECTS})
    check_threads("graph_threads", checked["graph_threads"])
    return checked


def check_threads(name, value):
    """Raises ValueError unless `value` is a thread count: a whole number
    from 0 (the part's own default) to 256."""
    if isinstance(value, bool) or not isinstance(value, int) or not (
            0 <= value <= 256):
        raise ValueError("%s is a whole number from 0 (the default) to 256, "
                         "not %r" % (name, value))


def segment_frame(frame, view="output", background=None, *, model="auto",
                  bundle=None, timeout=30.0, **controls):
    """The view of one frame, H x W x 3 BGR (H x W x 4 BGRA for the cutout
    view), with the velmora command's
    views and controls (view, background, model, bundle, timeout, quality,
    ...; see Segmenter). It starts a pipeline for the call: for many frames,
    keep a Segmenter(view=...) and call its segment_frame or
    stream_frames."""
    with Segmenter(model, bundle, view=view, background=background,
                   timeout=timeout, **controls) as segmenter:
        return segmenter.segment_frame(frame)
