"""Short generated video clips for the video and distributed tests."""

import os

import cv2

from conftest import disc_frame


def write_clip(path, frames, width=64, height=48, fps=10.0, picture=None):
    """An MJPG .avi of `frames` frames showing `picture` (BGR, of the given
    size), by default a skin-coloured disc."""
    writer = cv2.VideoWriter(str(path), cv2.CAP_FFMPEG,
                             cv2.VideoWriter_fourcc(*"MJPG"), fps,
                             (width, height))
    assert writer.isOpened()
    frame = disc_frame(width, height) if picture is None else picture
    for _ in range(frames):
        writer.write(frame)
    writer.release()
    return str(path)


def write_damaged_clip(path):
    """A file named like a video that holds no video."""
    with open(path, "wb") as out:
        out.write(os.urandom(4096))
    return str(path)


def read_clip(path):
    """The frames of a video file, BGR."""
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    capture.release()
    return frames


# The pedestrian clip Debian's opencv-doc ships (795 frames announced).
REAL_CLIP = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def write_cut_clip(source, path, size):
    """The first `size` bytes of `source`: a clip cut off, as a transfer
    that stopped would leave it."""
    with open(source, "rb") as whole:
        data = whole.read(size)
    with open(path, "wb") as out:
        out.write(data)
    return str(path)


def overstate_avi_count(path, frames):
    """Rewrites an AVI's two frame-count fields (the main header's and the
    video stream header's) to `frames`: a header that overstates what the
    clip holds, which still decodes cleanly to its end."""
    data = bytearray(open(path, "rb").read())
    for tag, offset in ((b"avih", 8 + 16), (b"strh", 8 + 32)):
        at = data.find(tag)
        assert at >= 0, tag
        data[at + offset:at + offset + 4] = frames.to_bytes(4, "little")
    with open(path, "wb") as out:
        out.write(data)
    return str(path)
