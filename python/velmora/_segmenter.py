"""The Segmenter: NumPy frames in, person masks out, over one Velmora
segmenter (the library's graph resource, its frame accounting and its
delegate) run by the native layer."""

import collections
import os
import threading

from . import _velmora

MODELS = ("auto", "square", "landscape")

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
    timeout: seconds without any output, while frames are in flight, after
        which the pipeline is taken to have stopped delivering.

    Frames are H x W x 3 (BGR, as OpenCV reads them) or H x W x 4 (BGRA)
    uint8 arrays. A C-contiguous BGRA array is shared with the pipeline
    without a copy (do not write into it before its mask has come back);
    anything else is converted once. Masks are H x W uint8 arrays, 0-255.

    The segmenter may be used from several threads at once. Use it as a
    context manager, or call close(), to end its pipeline.
    """

    def __init__(self, model="auto", bundle=None, *, timeout=30.0,
                 _view="output", _background=None):
        if model not in MODELS:
            raise ValueError(
                'model is "auto", "square" or "landscape", not %r' % (model,))
        self._bundle = None if bundle is None else os.fspath(bundle)
        self._timeout = float(timeout)
        self._view = _view
        self._background = (None if _background is None
                            else os.fspath(_background))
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
                                 self._background, _RESOURCES, self._timeout)

    def segment(self, frame):
        """The mask of one frame; waits for it."""
        return self._collect_one(frame, "mask")

    def stream(self, frames):
        """An iterator of the masks of `frames` (any iterable), in order.

        Two frames are kept in flight, so the pipeline works on the next
        frames while the caller handles a mask; no frame is dropped. Frames
        are read ahead of the masks handed out. When `frames` raises, or
        yields something that is not a frame, the masks of the frames before
        come out first, then the error. Leaving the loop early (break or an
        exception) discards the frames still in flight.
        """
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
        return "<velmora.Segmenter model=%s bundle=%s%s>" % (
            self.model, self.bundle, " closed" if self._closed else "")
