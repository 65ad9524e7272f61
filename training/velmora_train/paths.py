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


def teacher(i):
    return os.path.join(TEACHER, "%04d.png" % i)


def target(i):
    return os.path.join(TARGETS, "%04d.png" % i)
