"""Helpers of the velmora package's tests: frames, bundles with graph
resources of their own, and what the library's bundle ships.

ctest runs each test file with /usr/bin/python3, the package of the build
tree on PYTHONPATH, VELMORA_BUILD_DIR (the build tree, for its tools) and
VELMORA_SHARED_DIR (the shared data folder, which may be absent).
"""

import os
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

import velmora

BUILD_DIR = pathlib.Path(os.environ.get(
    "VELMORA_BUILD_DIR", pathlib.Path(velmora.__file__).resolve().parents[2]))
SHARED_DIR = pathlib.Path(os.environ.get(
    "VELMORA_SHARED_DIR",
    pathlib.Path(__file__).resolve().parents[2] / ".." / "shared"))
LIBRARY_BUNDLE = BUILD_DIR / "lib" / "velmora.bundle"

BLUE = (200, 80, 40)
SKIN = (150, 172, 224)

# Every frame comes back as itself: RecolorCalculator with its mask taken
# from the frame's own alpha, inverted, blends nothing into opaque frames.
PASS_THROUGH_GRAPH = """
input_stream: "input_video"
node {
  calculator: "RecolorCalculator"
  input_stream: "IMAGE_GPU:input_video"
  input_stream: "MASK_GPU:input_video"
  output_stream: "IMAGE_GPU:output_video"
  options {
    [kit.RecolorCalculatorOptions.ext] {
      mask_channel: ALPHA
      invert_mask: true
      adjust_with_luminance: false
    }
  }
}
"""

# Takes frames and never delivers: the stage waits for a mask on a stream
# that nothing feeds.
SILENT_GRAPH = """
input_stream: "input_video"
input_stream: "never_fed"
node {
  calculator: "RecolorCalculator"
  input_stream: "IMAGE_GPU:input_video"
  input_stream: "MASK_GPU:never_fed"
  output_stream: "IMAGE_GPU:output_video"
}
"""


def tool(name):
    return str(BUILD_DIR / "tools" / name)


def run_tool(args):
    """Runs one of the build's programs. They carry their sanitizer runtimes
    inside, so they run without the runtimes this interpreter preloads."""
    environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(args, check=True, env=environment)


def write_graph(folder, text):
    """Writes `text` as the graph resource velmora_gpu.binarypb of the
    bundle `folder`."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    source = folder / "velmora_gpu.pbtxt"
    source.write_text(text)
    run_tool([tool("graph_text_to_binary"), str(source),
              str(folder / "velmora_gpu.binarypb")])
    source.unlink()
    return folder


def copy_library_bundle(folder, models=("velmora.tflite",
                                        "velmora_landscape.tflite")):
    """A bundle with the library's graph resource and the named models."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(LIBRARY_BUNDLE / "velmora_gpu.binarypb", folder)
    for model in models:
        shutil.copy(LIBRARY_BUNDLE / model, folder)
    return folder


_skin_tone = None


def ships_skin_tone_network():
    """True when the library's bundle ships the hand-designed skin-tone
    network rather than a trained person model."""
    global _skin_tone
    if _skin_tone is None:
        # A folder of this process's own: test files run side by side.
        with tempfile.TemporaryDirectory() as folder:
            made = pathlib.Path(folder) / "skin_tone.tflite"
            run_tool([tool("make_skin_tone_model"), "256", "256",
                      str(made)])
            _skin_tone = (made.read_bytes()
                          == (LIBRARY_BUNDLE / "velmora.tflite").read_bytes())
    return _skin_tone


def disc_frame(width, height, background=BLUE, disc=SKIN):
    """A BGR frame of `background` with a centred disc whose radius is a
    quarter of the smaller side."""
    y, x = np.mgrid[0:height, 0:width]
    radius = min(width, height) // 4
    inside = (x - width // 2) ** 2 + (y - height // 2) ** 2 <= radius ** 2
    frame = np.empty((height, width, 3), np.uint8)
    frame[:] = background
    frame[inside] = disc
    return frame


# An evaluation photo of the person dataset and its hand-made mask.
PHOTO = SHARED_DIR / "data" / "ccp" / "photos" / "0900.jpg"
TRUTH = SHARED_DIR / "data" / "ccp" / "masks" / "0900.png"


def person_photo():
    """The photo (BGR) and its mask, or skips the test without them."""
    import cv2

    photo = cv2.imread(str(PHOTO))
    truth = cv2.imread(str(TRUTH), cv2.IMREAD_GRAYSCALE)
    if photo is None or truth is None:
        pytest.skip("the person photos of %s are not here" % PHOTO.parent.parent)
    return photo, truth


def subject_frame(width, height):
    """A synthetic BGR frame holding what the shipped model finds, and the
    mask it should find: the skin-tone network's skin-coloured disc, or, for
    a trained person model, the person photo scaled into the middle of a
    plain grey frame (the test is skipped without the photo)."""
    import cv2

    if ships_skin_tone_network():
        frame = disc_frame(width, height)
        return frame, np.where((frame == SKIN).all(axis=2), 255, 0).astype(
            np.uint8)
    photo, truth = person_photo()
    frame = np.full((height, width, 3), 128, np.uint8)
    subject = np.zeros((height, width), np.uint8)
    scale = min(0.8 * width / photo.shape[1], 0.8 * height / photo.shape[0])
    w, h = int(photo.shape[1] * scale), int(photo.shape[0] * scale)
    x, y = (width - w) // 2, (height - h) // 2
    frame[y:y + h, x:x + w] = cv2.resize(photo, (w, h),
                                         interpolation=cv2.INTER_AREA)
    subject[y:y + h, x:x + w] = cv2.resize(truth, (w, h),
                                           interpolation=cv2.INTER_NEAREST)
    return frame, subject


def overlap(mask, truth):
    """Intersection over union of the two masks, each taken at 128."""
    ours, theirs = mask >= 128, truth >= 128
    union = np.logical_or(ours, theirs).sum()
    assert union > 0
    return np.logical_and(ours, theirs).sum() / union


def numbered_frame(index, width=32, height=24):
    """A BGR frame whose red channel holds index % 256 and green index //
    256, so that a pass-through output tells which frame it was."""
    frame = np.zeros((height, width, 3), np.uint8)
    frame[..., 2] = index % 256
    frame[..., 1] = index // 256
    return frame


def native_threads():
    """The process's threads, native ones included."""
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def pass_through_bundle(tmp_path):
    return write_graph(tmp_path / "pass_through", PASS_THROUGH_GRAPH)
