"""velmora: segments the person in video frames.

    import cv2, velmora
    with velmora.Segmenter() as seg:
        mask = seg.segment(cv2.imread("person.jpg"))   # H x W uint8, 0-255

Frames are NumPy arrays, H x W x 3 (BGR, as OpenCV reads them) or
H x W x 4 (BGRA), uint8. Segmenter.stream(frames) keeps the pipeline busy
over any iterable of frames; segment_frame(frame, view="blur") (or
Segmenter(view=...).segment_frame) gives a frame's composited view, as
segment_video(input, output, view) writes a
video of a view of each frame; velmora.distributed.segment_videos runs many
videos on a dask.distributed cluster.
"""

from ._segmenter import MODELS, VIEWS, Segmenter, segment_frame
from ._video import DamagedVideoError, VideoResult, segment_video

__all__ = ["MODELS", "VIEWS", "DamagedVideoError", "Segmenter", "VideoResult",
           "segment_frame", "segment_video"]
