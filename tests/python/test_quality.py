"""The quality control: quality="accurate" runs the accurate tier's model
files (velmora_accurate.tflite, velmora_accurate_landscape.tflite) from the
bundle, in Segmenter, segment_frame, segment_video and segment_videos; a
bundle without them raises RuntimeError naming the missing file, and an
unknown tier ValueError."""

import shutil

import numpy as np
import pytest

import velmora
from velmora.distributed import segment_videos

from conftest import LIBRARY_BUNDLE, copy_library_bundle, disc_frame


@pytest.fixture
def accurate_bundle(tmp_path):
    """The library's graph resource with only the accurate files: copies of
    the fast ones under the accurate names."""
    folder = copy_library_bundle(tmp_path / "accurate", models=())
    shutil.copy(LIBRARY_BUNDLE / "velmora.tflite",
                folder / "velmora_accurate.tflite")
    shutil.copy(LIBRARY_BUNDLE / "velmora_landscape.tflite",
                folder / "velmora_accurate_landscape.tflite")
    return folder


@pytest.mark.parametrize("model, size", [("square", (96, 96)),
                                         ("landscape", (160, 90))])
def test_accurate_runs_the_accurate_files(accurate_bundle, model, size):
    frame = disc_frame(*size)
    with velmora.Segmenter(model) as fast:
        expected = fast.segment(frame)
    with velmora.Segmenter(model, accurate_bundle,
                           quality="accurate") as seg:
        assert seg.controls["quality"] == "accurate"
        mask = seg.segment(frame)
    # The same network under the accurate name gives the same mask.
    assert mask.shape == size[::-1]
    np.testing.assert_array_equal(mask, expected)
    shown = velmora.segment_frame(frame, view="mask", model=model,
                                  bundle=accurate_bundle, quality="accurate")
    np.testing.assert_array_equal(shown[..., 2], expected)


def test_the_fast_tier_does_not_read_the_accurate_files(accurate_bundle):
    with pytest.raises(RuntimeError, match=r"velmora\.tflite: not found"):
        velmora.Segmenter("square", accurate_bundle, quality="fast")


@pytest.mark.parametrize("model, missing", [
    ("square", "velmora_accurate.tflite"),
    ("landscape", "velmora_accurate_landscape.tflite")])
def test_missing_accurate_files_raise_runtime_error(model, missing, tmp_path):
    fast_only = copy_library_bundle(tmp_path / "fast")
    with pytest.raises(RuntimeError) as raised:
        velmora.Segmenter(model, fast_only, quality="accurate")
    assert "model %s: not found in the bundle" % missing in str(raised.value)
    assert "\n" not in str(raised.value)


def test_segment_video_takes_the_quality(accurate_bundle, tmp_path):
    import cv2

    clip = str(tmp_path / "clip.avi")
    writer = cv2.VideoWriter(clip, cv2.VideoWriter_fourcc(*"FFV1"), 10,
                             (64, 48))
    for _ in range(4):
        writer.write(disc_frame(64, 48))
    writer.release()
    result = velmora.segment_video(clip, str(tmp_path / "out.avi"),
                                   bundle=accurate_bundle, quality="accurate")
    assert result.frames == 4
    fast_only = copy_library_bundle(tmp_path / "fast")
    with pytest.raises(RuntimeError, match="velmora_accurate.tflite"):
        velmora.segment_video(clip, str(tmp_path / "none.avi"),
                              bundle=fast_only, quality="accurate")
    assert not (tmp_path / "none.avi").exists()


@pytest.mark.parametrize("call", [
    lambda: velmora.Segmenter("square", quality="best"),
    lambda: velmora.segment_frame(disc_frame(8, 8), quality=None),
    lambda: velmora.segment_video("in.avi", "out.avi", quality="slow"),
    lambda: segment_videos([], ".", quality="slow"),
])
def test_an_unknown_quality_raises_value_error(call):
    with pytest.raises(ValueError, match='quality is "fast" or "accurate"'):
        call()


def test_an_unknown_control_raises_type_error():
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        velmora.Segmenter("square", qualty="fast")
