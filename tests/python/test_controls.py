"""The mask controls (smoothing, refine, refine_radius, threshold, softness,
feather, blur_strength) in Segmenter, segment_frame, segment_video and
segment_videos: bad values raise ValueError before anything runs, and on
frames whose answer is known (a skin-coloured disc under the skin-tone
network) each control does what it says, frame for frame, in order."""

import numpy as np
import pytest

import velmora
from velmora.distributed import segment_videos

from conftest import copy_library_bundle, disc_frame, run_tool, tool


@pytest.fixture(scope="module")
def skin_bundle(tmp_path_factory):
    folder = copy_library_bundle(tmp_path_factory.mktemp("skin") / "bundle",
                                 models=())
    run_tool([tool("make_skin_tone_model"), "256", "256",
              str(folder / "velmora.tflite")])
    run_tool([tool("make_skin_tone_model"), "256", "144",
              str(folder / "velmora_landscape.tflite")])
    return folder


def mask_of(bundle, frame, **controls):
    with velmora.Segmenter("square", bundle, view="mask",
                           **controls) as seg:
        return seg.segment(frame)


BAD = [
    (dict(smoothing=1.5), "smoothing must lie in 0..1"),
    (dict(smoothing="strong"), "smoothing is a number"),
    (dict(refine="yes"), "refine is True or False"),
    (dict(refine_radius=0), "refine radius must lie in 1..64"),
    (dict(refine_radius=2.5), "refine_radius is a whole number"),
    (dict(threshold=-0.1), "threshold must lie in 0..1"),
    (dict(softness=2), "softness must lie in 0..1"),
    (dict(feather=101), "feather must lie in -100..100"),
    (dict(feather=True), "feather is a whole number"),
    (dict(blur_strength=-1), "blur strength must lie in 0..1024"),
]


@pytest.mark.parametrize("controls, message", BAD)
def test_bad_values_raise_value_error_everywhere(controls, message):
    for call in (lambda: velmora.Segmenter("square", **controls),
                 lambda: velmora.segment_frame(disc_frame(8, 8), **controls),
                 lambda: velmora.segment_video("in.avi", "out.avi",
                                               **controls),
                 lambda: segment_videos([], ".", **controls)):
        with pytest.raises(ValueError, match=message):
            call()


def test_softness_zero_cuts_hard_and_feather_moves_the_edge(skin_bundle):
    frame = disc_frame(160, 120)
    plain = mask_of(skin_bundle, frame, smoothing=0)
    hard = mask_of(skin_bundle, frame, smoothing=0, softness=0)
    assert set(np.unique(hard)) <= {0, 255}
    assert 0 < (plain > 0).sum()
    grown = mask_of(skin_bundle, frame, smoothing=0, softness=0, feather=10)
    shrunk = mask_of(skin_bundle, frame, smoothing=0, softness=0, feather=-10)
    area = (hard >= 128).sum()
    assert (grown >= 128).sum() > area * 1.3
    assert 0 < (shrunk >= 128).sum() < area * 0.75
    # Threshold 1 with no softness keeps only what the mask holds wholly.
    top = mask_of(skin_bundle, frame, smoothing=0, threshold=1.0, softness=0)
    assert ((top == 255) == (plain == 255)).all()


def test_refinement_keeps_the_disc(skin_bundle):
    frame = disc_frame(160, 120)
    truth = (frame == (150, 172, 224)).all(axis=2)
    refined = mask_of(skin_bundle, frame, smoothing=0, refine=True,
                      refine_radius=4)
    assert ((refined >= 128) == truth).mean() > 0.97


def test_smoothing_keeps_every_frame_in_order(skin_bundle):
    # Discs and empty frames in turn: each frame is a cut for the next, so
    # the smoothed masks follow at once, frame for frame.
    frames = [disc_frame(96, 72) if i % 3 else np.full((72, 96, 3), 40,
                                                       np.uint8)
              for i in range(9)]
    with velmora.Segmenter("square", skin_bundle, view="mask",
                           smoothing=1.0) as seg:
        masks = list(seg.stream(frames))
    assert len(masks) == 9
    for i, mask in enumerate(masks):
        centre = mask[36, 48]
        assert (centre > 200) if i % 3 else (centre < 20), i


def test_blur_strength_reaches_the_blur(skin_bundle):
    frame = np.zeros((60, 80, 3), np.uint8)
    for x in range(0, 80, 16):
        frame[:, x:x + 8] = 255  # stripes a strong blur averages away
    weak = velmora.segment_frame(frame, view="blur", model="square",
                                 bundle=skin_bundle, blur_strength=1)
    strong = velmora.segment_frame(frame, view="blur", model="square",
                                   bundle=skin_bundle, blur_strength=20)
    assert weak[30, 20:60].std() > strong[30, 20:60].std() + 20


def test_a_video_background_loops_behind_the_person(skin_bundle, tmp_path):
    import cv2

    video = str(tmp_path / "background.avi")
    writer = cv2.VideoWriter(video, cv2.VideoWriter_fourcc(*"FFV1"), 10,
                             (64, 48))
    for i in range(4):
        writer.write(np.full((48, 64, 3), (20, 200, 20) if i < 2
                             else (20, 20, 200), np.uint8))
    writer.release()
    frames = [disc_frame(96, 72) for _ in range(8)]
    with velmora.Segmenter("square", skin_bundle, view="replace",
                           background=video) as seg:
        out = list(seg.stream_frames(frames))
    assert len(out) == 8
    for i, frame in enumerate(out):
        corner = frame[2, 2].astype(int)
        expected = (20, 200, 20) if i % 4 < 2 else (20, 20, 200)
        assert np.abs(corner - expected).max() < 30, (i, corner)
        # The disc (the person) is kept.
        assert np.abs(frame[36, 48].astype(int) - (150, 172, 224)).max() < 30
    broken = tmp_path / "broken.mp4"
    broken.write_text("no video")
    with pytest.raises(ValueError, match="cannot be read as a video"):
        velmora.Segmenter("square", skin_bundle, view="replace",
                          background=str(broken))


def test_the_matte_view_is_the_mask_in_grey(skin_bundle):
    frame = disc_frame(96, 72)
    mask = velmora.segment_frame(frame, view="mask", model="square",
                                 bundle=skin_bundle, feather=3)[..., 2]
    matte = velmora.segment_frame(frame, view="matte", model="square",
                                  bundle=skin_bundle, feather=3)
    for channel in range(3):
        np.testing.assert_array_equal(matte[..., channel], mask)
    assert mask.max() > 240 and mask.min() < 10


def test_the_cutout_view_is_the_frame_with_the_mask_as_alpha(skin_bundle):
    frames = [disc_frame(96, 72), disc_frame(96, 72)[:, ::-1][8:, :]]
    with velmora.Segmenter("square", skin_bundle, view="mask",
                           feather=3) as seg:
        masks = list(seg.stream(frames))
    with velmora.Segmenter("square", skin_bundle, view="cutout",
                           feather=3) as seg:
        single = seg.segment_frame(frames[0])
        streamed = list(seg.stream_frames(frames))
    for cutout, frame, mask in ((single, frames[0], masks[0]),
                                (streamed[0], frames[0], masks[0]),
                                (streamed[1], frames[1], masks[1])):
        assert cutout.shape == frame.shape[:2] + (4,)
        assert cutout.dtype == np.uint8
        np.testing.assert_array_equal(cutout[..., :3], frame)
        np.testing.assert_array_equal(cutout[..., 3], mask)
    assert single[36, 48, 3] > 240 and single[2, 2, 3] < 10
