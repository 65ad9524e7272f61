"""Where the recipe reads and writes. VELMORA_SHARED overrides ../shared."""
import os

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # training/
REPO = os.path.dirname(HERE)
SHARED = os.environ.get("VELMORA_SHARED", os.path.join(os.path.dirname(REPO), "shared"))
CCP = os.path.join(SHARED, "data", "ccp")
TEACHER_MODEL = os.path.join(SHARED, "models", "thirdparty", "deeplabv3.tflite")
CACHE = os.path.join(HERE, "cache")
TEACHER = os.path.join(CACHE, "teacher")
TARGETS = os.path.join(CACHE, "targets")
BG_CANDIDATES = os.path.join(CACHE, "bg_cand.txt")
BG_TEACHER = os.path.join(CACHE, "bg_teacher")
INDEX = os.path.join(CACHE, "index.json")
RUNS = os.path.join(HERE, "runs")
BIN = os.environ.get("VELMORA_BIN", os.path.join(REPO, "build", "bin"))
VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def photo(i):
    return os.path.join(CCP, "photos", "%04d.jpg" % i)


def mask(i):
    return os.path.join(CCP, "masks", "%04d.png" % i)


# Whose soft masks label the photos: the third-party DeepLab ("deeplab") or
# our own accurate tier ("accurate"), which the fast tier is distilled from,
# or the same with test-time augmentation (tta_teacher.py): "accurate-tta"
# from the first accurate tier, "accurate-tta2" from its fine-tune on those.
TEACHERS = ("deeplab", "accurate", "accurate-tta", "accurate-tta2")


def teacher_dir(source="deeplab"):
    return TEACHER if source == "deeplab" else TEACHER + "-" + source


def targets_dir(source="deeplab"):
    return TARGETS if source == "deeplab" else TARGETS + "-" + source


def teacher(i, source="deeplab"):
    return os.path.join(teacher_dir(source), "%04d.png" % i)


def target(i, source="deeplab"):
    return os.path.join(targets_dir(source), "%04d.png" % i)
