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
