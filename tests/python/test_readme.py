"""The README's Python examples run as written (from a folder of their own)
and write what they say they write."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
DATA = pathlib.Path("/usr/share/doc/opencv-doc/examples/data")


def examples():
    text = README.read_text()
    section = text[text.index("## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_readme_has_both_examples():
    blocks = examples()
    assert len(blocks) == 2
    assert "Segmenter" in blocks[0] and "segment_video" in blocks[0]
    assert "segment_videos" in blocks[1]


@pytest.mark.parametrize("index, written", [
    (0, ["messi5_mask.png", "vtest_overlay.avi", "messi5_blur.png",
         "messi5_replaced.png"]),
    (1, ["out/vtest.avi"]),
])
def test_a_readme_example_runs_as_written(tmp_path, index, written):
    if not (DATA / "vtest.avi").exists():
        pytest.skip("opencv-doc's example data is not installed")
    script = tmp_path / "example.py"
    script.write_text(examples()[index])
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path,
                          timeout=600, capture_output=True, text=True,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-3000:]
    for name in written:
        assert (tmp_path / name).stat().st_size > 0, name
