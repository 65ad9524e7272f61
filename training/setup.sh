#!/usr/bin/env bash
# Installs what the training recipe needs (Debian packages only): PyTorch,
# OpenCV and NumPy for Debian's own /usr/bin/python3, and the person-free
# photos used as backgrounds and negatives (palapeli-data, opencv-doc; the
# latter also holds the video clip the evaluation measures flicker on).
set -euo pipefail
PACKAGES=(python3-torch python3-opencv python3-numpy palapeli-data opencv-doc)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
/usr/bin/python3 -c "import torch, cv2, numpy; print('torch', torch.__version__, 'opencv', cv2.__version__)"
