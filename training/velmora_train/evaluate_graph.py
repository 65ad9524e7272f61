"""Evaluates the models the library's bundle ships through the real
segmentation graph: the evaluation photos go through the `velmora` command
(Velmora, the VelmoraGpu subgraph, the shipped model files) with --view
mask, once per model, and the masks are scored as evaluate.py scores the
runtime's. Adds the figures to report/report.json and report/report.md.

  /usr/bin/python3 -m velmora_train.evaluate_graph

Needs the command built (build/bin/velmora, or VELMORA_BIN).
"""
import json
import os
import subprocess
import tempfile

import cv2

from . import paths
from .evaluate import EVAL_IDS, segmentation_scores

MODELS = {"square": "velmora.tflite", "landscape": "velmora_landscape.tflite"}


def graph_masks(model, photos_dir, out_dir):
    command = os.path.join(paths.BIN, "velmora")
    subprocess.run([command, "segment", photos_dir, "-o", out_dir, "--view", "mask",
                    "--model", model, "--quiet"], check=True)
    # The mask view writes the mask in the red channel.
    return [cv2.imread(os.path.join(out_dir, "%04d.png" % i))[:, :, 2] for i in EVAL_IDS]


def main():
    gts = [cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE) for i in EVAL_IDS]
    results = {}
    with tempfile.TemporaryDirectory() as work:
        photos_dir = os.path.join(work, "photos")
        os.makedirs(photos_dir)
        for i in EVAL_IDS:
            os.symlink(paths.photo(i), os.path.join(photos_dir, "%04d.jpg" % i))
        for model, name in MODELS.items():
            masks = graph_masks(model, photos_dir, os.path.join(work, model))
            iou, bf = segmentation_scores(masks, gts)
            results[name] = {"iou": iou, "boundary_f": bf}
            print(name, json.dumps(results[name]), flush=True)

    report_dir = os.path.join(paths.HERE, "report")
    json_path = os.path.join(report_dir, "report.json")
    report = json.load(open(json_path)) if os.path.exists(json_path) else {}
    report["through_graph"] = results
    with open(json_path, "w") as f:
        json.dump(report, f, indent=1)
    md_path = os.path.join(report_dir, "report.md")
    text = open(md_path).read() if os.path.exists(md_path) else "# Evaluation report\n"
    marker = "\n## Through the segmentation graph\n"
    text = text.split(marker)[0].rstrip("\n") + "\n" + marker + (
        "\nThe same evaluation photos through the library itself: the `velmora` command "
        "(Velmora, the VelmoraGpu subgraph, the shipped model files) with `--view mask`, the "
        "mask value >= 0.5 scored as above.\n\n| model | IoU | boundary F |\n|---|---|---|\n")
    for name, r in results.items():
        text += "| %s | %.4f | %.4f |\n" % (name, r["iou"], r["boundary_f"])
    with open(md_path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
