#!/usr/bin/env bash
# Installs what the training recipe needs: Debian's PyTorch, OpenCV and NumPy
# for /usr/bin/python3, the person-free photos used as backgrounds and
# negatives (palapeli-data, opencv-doc, which also holds the video clips the
# evaluation uses, and the desktop wallpapers of gnome-backgrounds,
# mate-backgrounds and desktop-base), and a virtual environment,
# training/.venv, that sees those packages and adds the pinned ones of
# requirements.txt (the pretrained encoders come from the Hugging Face hub).
set -euo pipefail
cd "$(dirname "$0")"
PACKAGES=(python3-torch python3-opencv python3-numpy python3-venv palapeli-data opencv-doc
          gnome-backgrounds mate-backgrounds desktop-base)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ! -x .venv/bin/python ]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
.venv/bin/pip install -q -r requirements.txt
.venv/bin/python -c "import torch, cv2, numpy, huggingface_hub; print('torch', torch.__version__, 'opencv', cv2.__version__)"
