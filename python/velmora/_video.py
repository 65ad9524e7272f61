"""segment_video: one video through a segmenter into a video of a view, the
job of `velmora segment INPUT -o OUTPUT --view VIEW`, from Python: frames
are decoded (by the command's own reader, which tells a damaged file) a few
ahead on a thread of their own while the segmenter keeps 2 in flight and
the calling thread encodes what comes out, in order."""

import collections
import itertools
import os
import queue
import threading
import time

from . import _velmora
from ._segmenter import (VIEWS, Segmenter, check_controls, check_threads,
                         check_view)

# Containers by extension, and the codec each is written with.
_FOURCC = {".mp4": "mp4v", ".m4v": "mp4v", ".mov": "mp4v", ".mkv": "mp4v",
           ".avi": "MJPG"}

VideoResult = collections.namedtuple(
    "VideoResult", "input output frames seconds fps model complete warning "
    "frames_announced frames_decoded note")
VideoResult.__doc__ = """What segment_video did: the output path, the
number of frames written, the seconds taken from the first frame read to
the output's rename, the frames per second that makes, and the model that
ran ("square" or "landscape"). complete is False for a damaged input
(decoder errors, a cut-off end), with the reason in warning ("damaged: 3 of
795 announced frames decoded, ..."; None when complete); frames_announced
is the container's count (0 when it gives none) and frames_decoded what
decoding gave. note tells a header that overstates the count of a clip
that decodes cleanly to its end, which is not damage."""


class DamagedVideoError(ValueError):
    """segment_video(..., strict=True) met a damaged input; nothing was
    written. `report` holds the decoding counts."""

    def __init__(self, message, report):
        super().__init__(message)
        self.report = report


def partial_name(path):
    """The temporary name an output is written under: ".NAME.partial-PID"
    beside it, the extension kept at the end for writers that choose the
    format by it."""
    folder, name = os.path.split(path)
    stem, extension = os.path.splitext(name)
    return os.path.join(folder, ".%s.partial-%d%s" % (stem, os.getpid(),
                                                      extension))


class _FrameReader:
    """Reads a video's frames on a thread of its own, a few ahead, so that
    decoding overlaps segmenting and encoding (the reader lets go of the GIL
    while it decodes). close() ends and joins the thread."""

    _END = object()

    def __init__(self, capture, ahead=3):
        self._capture = capture
        self._queue = queue.Queue(ahead)
        self._stop = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._read,
                                        name="velmora-decode", daemon=True)
        self._thread.start()

    def _put(self, item):
        while not self._stop.is_set():
            try:
                self._queue.put(item, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def _read(self):
        try:
            while True:
                frame = self._capture.read()
                if frame is None or not self._put(frame):
                    break
        except Exception as error:  # Raised to the frames' consumer.
            self._error = error
        self._put(self._END)

    def __iter__(self):
        while True:
            item = self._queue.get()
            if item is self._END:
                if self._error is not None:
                    raise self._error
                return
            yield item

    def close(self):
        self._stop.set()
        self._thread.join()


# OpenCV's FFmpeg writer takes its encoder options from the environment
# when it opens; the lock keeps one thread's setting from another's writer.
_WRITER_OPTIONS = "OPENCV_FFMPEG_WRITER_OPTIONS"
_writer_lock = threading.Lock()


def _open_writer(cv2, path, fourcc, fps, size, threads):
    with _writer_lock:
        before = os.environ.get(_WRITER_OPTIONS)
        if threads:
            os.environ[_WRITER_OPTIONS] = "threads;%d" % threads
        try:
            return cv2.VideoWriter(path, cv2.CAP_FFMPEG,
                                   cv2.VideoWriter_fourcc(*fourcc), fps, size)
        finally:
            if threads:
                if before is None:
                    del os.environ[_WRITER_OPTIONS]
                else:
                    os.environ[_WRITER_OPTIONS] = before


def segment_video(input, output, view="mask", model="auto", bundle=None, *,
                  background=None, timeout=30.0, strict=False,
                  decode_threads=0, encode_threads=0, _segmenters=None,
                  **controls):
    """Segments every frame of the video `input` and writes the view of each
    to the video `output` (.mp4, .m4v, .mov, .mkv or .avi), at the input's
    frame rate, and returns a VideoResult.

    view: the velmora command's views: "mask" (the mask in the red
        channel), "overlay" (the frame with the person tinted), "output"
        (what the bundle's graph resource puts on its output stream), "blur"
        (the background blurred) or "replace" (the person over the picture
        `background`).
    model, bundle, timeout and the controls (quality, graph_threads, ...):
        as for Segmenter; model "auto" is chosen by the input's frame size.
    strict: a damaged input (see VideoResult) raises DamagedVideoError and
        writes nothing, instead of a result with complete False.
    decode_threads, encode_threads: the video decoder's and encoder's
        threads (0, the default: the decoder takes half the cores, 1 to 4,
        the encoder its own choice). encode_threads also sets the size of
        OpenCV's thread pool (cv2.setNumThreads, for the whole process),
        which the conversion of the frames for the writer runs on.
    _segmenters: where velmora.distributed's workers keep their open
        segmenters (a callable of view, model, bundle, background, timeout
        and the controls' dict); by default a segmenter is made for this
        video and closed after it.

    Nothing appears under `output` unless the whole video was written: the
    frames go to a temporary name beside it, renamed at the end and removed
    on any error.
    """
    import cv2  # Only this job reads and writes video files.

    check_view(view, background)
    if view == "cutout":
        raise ValueError("the cutout view's alpha does not fit a video: "
                         "take its BGRA frames from Segmenter.stream_frames "
                         "and write them as PNG pictures")
    controls = check_controls(controls)
    check_threads("decode_threads", decode_threads)
    check_threads("encode_threads", encode_threads)
    input = os.fspath(input)
    output = os.fspath(output)
    fourcc = _FOURCC.get(os.path.splitext(output)[1].lower())
    if fourcc is None:
        raise ValueError("%s: the output is a video file ending in %s"
                         % (output, ", ".join(sorted(_FOURCC))))
    if not os.path.isfile(input):
        raise FileNotFoundError("%s: no such file" % input)
    folder = os.path.dirname(output) or "."
    if not os.path.isdir(folder):
        raise FileNotFoundError("cannot write %s: the folder %s does not exist"
                                % (output, folder))

    if encode_threads:
        # The frames' conversion for the writer runs on OpenCV's own pool,
        # which otherwise takes a thread per core once it first runs.
        cv2.setNumThreads(encode_threads)
    capture = None
    reader = None
    writer = None
    partial = partial_name(output)
    own = _segmenters is None
    segmenter = None
    begin = time.monotonic()
    try:
        capture = _velmora.VideoReader(input, decode_threads)
        fps = capture.fps if capture.fps > 0 else 10.0
        first = capture.read()
        if model == "auto":
            height, width = _velmora.frame_size(first)
            model = _velmora.model_for_frame(width, height)
        if own:
            segmenter = Segmenter(model, bundle, view=view,
                                  background=background, timeout=timeout,
                                  **controls)
        else:
            segmenter = _segmenters(view, model, bundle, background, timeout,
                                    controls)
        frames = 0
        size = None
        reader = _FrameReader(capture)
        for image in segmenter._stream(itertools.chain((first,), reader),
                                       "bgr"):
            if writer is None:
                size = (image.shape[1], image.shape[0])
                writer = _open_writer(cv2, partial, fourcc, fps, size,
                                      encode_threads)
                if not writer.isOpened():
                    raise RuntimeError("cannot write %s: no video encoder "
                                       "accepts this format" % output)
            if (image.shape[1], image.shape[0]) != size:
                image = cv2.resize(image, size, interpolation=cv2.INTER_AREA)
            writer.write(image)
            frames += 1
        writer.release()
        report = capture.report()
        if strict and not report["complete"]:
            raise DamagedVideoError("%s: %s" % (input, report["warning"]),
                                    report)
        if os.path.getsize(partial) == 0:
            raise RuntimeError("cannot write %s: the encoder wrote nothing"
                               % output)
        os.replace(partial, output)
        seconds = time.monotonic() - begin
        return VideoResult(input, output, frames, seconds,
                           frames / seconds if seconds > 0 else 0.0,
                           segmenter.model, report["complete"],
                           report["warning"], report["frames_announced"],
                           report["frames_decoded"], report["note"])
    finally:
        if reader is not None:
            reader.close()
        if capture is not None:
            capture.close()
        if writer is not None:
            writer.release()
        if os.path.exists(partial):
            os.remove(partial)
        if own and segmenter is not None:
            segmenter.close()

