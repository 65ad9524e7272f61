"""Segmenter.segment: masks of the frame's size, high on the person, the
same for every layout of the same picture, and BGRA frames shared with the
pipeline without a copy."""

import sys

import cv2
import numpy as np
import pytest

import velmora
from velmora import _velmora

from conftest import (disc_frame, overlap, person_photo,
                      ships_skin_tone_network, subject_frame)


@pytest.fixture(scope="module")
def seg():
    with velmora.Segmenter() as segmenter:
        yield segmenter


# A frame stretched far from the model's shape (16:9 into the square model)
# is segmented less well, hence the low bound; the photo test below holds
# the model to its own measure.
@pytest.mark.parametrize("model, width, height, chosen", [
    ("auto", 640, 480, "square"),
    ("auto", 480, 640, "square"),
    ("auto", 1280, 720, "landscape"),
    ("square", 1280, 720, "square"),
    ("landscape", 321, 241, "landscape"),
])
def test_a_synthetic_frame_gives_its_mask(model, width, height, chosen):
    frame, subject = subject_frame(width, height)
    with velmora.Segmenter(model) as segmenter:
        mask = segmenter.segment(frame)
        assert segmenter.model == chosen
    assert mask.shape == (height, width)
    assert mask.dtype == np.uint8
    assert mask.flags.c_contiguous
    assert overlap(mask, subject) > 0.5


def test_bgr_and_bgra_give_the_same_mask(seg):
    bgr = disc_frame(640, 480)
    bgra = cv2.cvtColor(bgr, cv2.COLOR_BGR2BGRA)
    np.testing.assert_array_equal(seg.segment(bgr), seg.segment(bgra))


VIEWS = {
    "strided": lambda f: f[::2, ::3],
    "crop": lambda f: f[17:-9, 31:-40],  # rows longer than the frame
    "reversed": lambda f: f[::-1, ::-1],  # negative strides
    "column-major": np.asfortranarray,
    "bgra-crop": lambda f: cv2.cvtColor(f, cv2.COLOR_BGR2BGRA)[:, 3:-5],
    "bgr-of-bgra": lambda f: cv2.cvtColor(f, cv2.COLOR_BGR2BGRA)[..., :3],
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_a_view_gives_the_mask_of_its_copy(seg, view):
    frame = view(disc_frame(640, 480))
    np.testing.assert_array_equal(
        seg.segment(frame), seg.segment(np.ascontiguousarray(frame)))


def test_contiguous_bgra_is_shared_and_others_are_copied():
    bgra = cv2.cvtColor(disc_frame(64, 48), cv2.COLOR_BGR2BGRA)
    assert _velmora.frame_buffer_address(bgra) == bgra.ctypes.data
    for copied in (bgra[:, :-1], bgra[1:, ::-1],
                   np.ascontiguousarray(bgra[..., :3])):
        assert _velmora.frame_buffer_address(copied) != copied.ctypes.data


def test_a_shared_frame_is_let_go_after_its_mask(seg):
    bgra = cv2.cvtColor(disc_frame(64, 48), cv2.COLOR_BGR2BGRA)
    before = sys.getrefcount(bgra)
    for _ in range(5):
        seg.segment(bgra)
    # The pipeline's last reference may go just after the delivery; the next
    # call with the GIL hands it back.
    seg.segment(disc_frame(64, 48))
    seg.segment(disc_frame(64, 48))
    assert sys.getrefcount(bgra) == before


def test_the_pipeline_reads_the_shared_memory_itself(pass_through_bundle):
    bgra = np.zeros((24, 32, 4), np.uint8)
    bgra[..., 3] = 255
    with velmora.Segmenter("square", pass_through_bundle) as segmenter:
        for red in (10, 200, 77):
            bgra[..., 2] = red
            assert (segmenter.segment(bgra) == red).all()


@pytest.mark.parametrize("width", [1, 15, 16, 37, 640])
def test_the_mask_is_the_outputs_red_channel_pixel_for_pixel(
        pass_through_bundle, width):
    frame = np.random.default_rng(width).integers(
        0, 256, (7, width, 4), np.uint8)
    frame[..., 3] = 255
    with velmora.Segmenter("square", pass_through_bundle) as segmenter:
        np.testing.assert_array_equal(segmenter.segment(frame),
                                      frame[..., 2])
        np.testing.assert_array_equal(
            segmenter._collect_one(frame[..., :3], "bgr"), frame[..., :3])


def test_a_person_photo_gives_a_mask_high_on_the_person(seg):
    photo, truth = person_photo()
    mask = seg.segment(photo)
    assert mask.shape == truth.shape
    if ships_skin_tone_network():
        pytest.skip("the bundle ships the hand-designed skin-tone network, "
                    "which is not a person model")
    assert overlap(mask, truth) > 0.75
