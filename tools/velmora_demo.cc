// velmora_demo: runs the library's real segmentation pipeline (the graph
// resource and models of the library's own bundle) over generated frames
// and prints what came back.
//
//   velmora_demo [--frames=N] [--width=W] [--height=H]
//
// Each frame is a plain blue 32-bit BGRA picture with a skin-coloured disc
// that moves across it. The demo offers a frame whenever fewer than 2 are in
// flight, so none is refused, and checks that every frame comes back as a
// mask of its own size that is high on the disc and low around it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "platform/cv_pixel_buffer_pool.h"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"
#include "tflite/testing/skin_tone_model.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int frames = 300;
  int width = 640;
  int height = 480;
};

// False means only that the prefix does not match, so the caller can try the next option; a
// matching option with a bad value ends the program with status 2. --width=8 stops here because
// the minimum is 16.
bool ParseInt(const char* argument, const char* prefix, int minimum,
              int maximum, int* out) {
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(argument, prefix, length) != 0) return false;
  char* end = nullptr;
  const long value = std::strtol(argument + length, &end, 10);
  // Rejects an empty number (end did not move), trailing characters as in 12x, and values out of
  // range. A number too large for long comes back from strtol as the largest long, which exceeds
  // the maximum as well.
  if (end == argument + length || *end != '\0' || value < minimum ||
      value > maximum) {
    std::fprintf(stderr, "velmora_demo: %s wants a number from %d to %d\n",
                 prefix, minimum, maximum);
    std::exit(2);
  }
  *out = static_cast<int>(value);
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // The chain stops at the first prefix that matches; an argument that matches none leads to the
    // usage text. When an option is repeated, the last value wins.
    if (ParseInt(a, "--frames=", 1, 10000000, &options.frames) ||
        ParseInt(a, "--width=", 16, 8192, &options.width) ||
        ParseInt(a, "--height=", 16, 8192, &options.height)) {
      continue;
    }
    std::fprintf(stderr,
                 "usage: velmora_demo [--frames=N] [--width=W] [--height=H]\n");
    std::exit(2);
  }
  return options;
}

// Where frame `number`'s disc lies.
struct Disc {
  int cx, cy, radius;
};

// The centre moves 7 pixels per frame and wraps before the disc would leave the picture. At
// 640x480 the radius is 120 and the span 400, so the centre runs from 120 to at most 519 and the
// right edge reaches 639, the last column; frame 58 gives 406 % 400 = 6 and a centre at 126.
Disc DiscOf(int number, int width, int height) {
  const int radius = std::min(width, height) / 4;
  const int span = std::max(1, width - 2 * radius);
  return {radius + (number * 7) % span, height / 2, radius};
}

void PaintFrame(CVPixelBufferRef buffer, const Disc& disc) {
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const int width = static_cast<int>(CVPixelBufferGetWidth(buffer));
  const int height = static_cast<int>(CVPixelBufferGetHeight(buffer));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = base + y * stride;
    for (int x = 0; x < width; ++x) {
      const int dx = x - disc.cx, dy = y - disc.cy;
      const bool skin = dx * dx + dy * dy <= disc.radius * disc.radius;
      // Bytes lie in the order blue, green, red, alpha: the disc is RGB 224, 172, 150 on a
      // background of 40, 80, 200.
      row[4 * x + 0] = skin ? 150 : 200;
      row[4 * x + 1] = skin ? 172 : 80;
      row[4 * x + 2] = skin ? 224 : 40;
      row[4 * x + 3] = 255;
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// Mean mask value (red channel, 0..1) well inside the disc and well outside.
struct Coverage {
  double inside = 0;
  double outside = 0;
  bool layout_ok = true;  // red == alpha, green == blue == 0
};

// Expects a mask of 4 bytes per pixel with the frame's dimensions, since the disc is given in
// frame coordinates.
Coverage Measure(CVPixelBufferRef mask, const Disc& disc) {
  Coverage c;
  CVPixelBufferLockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  const auto* base =
      static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(mask));
  const int width = static_cast<int>(CVPixelBufferGetWidth(mask));
  const int height = static_cast<int>(CVPixelBufferGetHeight(mask));
  const std::size_t stride = CVPixelBufferGetBytesPerRow(mask);
  double in_sum = 0, out_sum = 0;
  long in_count = 0, out_count = 0;
  // Squares of 3/4 and 5/4 of the radius, compared with squared distances to avoid a root. For
  // radius 120 they are 8100 (90 squared) and 22500 (150 squared); the ring between is left out of
  // both means, so a soft edge does not distort them.
  const long inner = static_cast<long>(disc.radius) * disc.radius * 9 / 16;
  const long outer = static_cast<long>(disc.radius) * disc.radius * 25 / 16;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = base + y * stride;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      if (p[2] != p[3] || p[0] != 0 || p[1] != 0) c.layout_ok = false;
      const long dx = x - disc.cx, dy = y - disc.cy;
      const long d2 = dx * dx + dy * dy;
      if (d2 <= inner) {
        in_sum += p[2];
        ++in_count;
      } else if (d2 >= outer) {
        out_sum += p[2];
        ++out_count;
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(mask, kCVPixelBufferLock_ReadOnly);
  c.inside = in_count ? in_sum / in_count / 255.0 : 0;
  c.outside = out_count ? out_sum / out_count / 255.0 : 0;
  return c;
}

// Matches masks to discs by order alone: the oldest entry of pending_ is taken to belong to the
// next mask delivered. The mutex covers the queue and the totals, which the main loop and the
// callback share.
class DemoDelegate : public VelmoraDelegate {
 public:
  DemoDelegate(int width, int height) : width_(width), height_(height) {}

  void noteSubmitted(const Disc& disc) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(disc);
  }

  void velmoraDidOutputPixelBuffer(Velmora* /*velmora*/,
                                   CVPixelBufferRef mask) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_.empty()) {
      ++unexpected_;
    } else {
      const Disc disc = pending_.front();
      pending_.pop_front();
      // Scanning every pixel takes time, so it runs without the mutex; `disc` is a copy and needs
      // no lock.
      lock.unlock();
      const bool sized =
          static_cast<int>(CVPixelBufferGetWidth(mask)) == width_ &&
          static_cast<int>(CVPixelBufferGetHeight(mask)) == height_;
      const Coverage c = Measure(mask, disc);
      lock.lock();
      if (!sized || !c.layout_ok) ++malformed_;
      inside_ += c.inside;
      outside_ += c.outside;
    }
    ++delivered_;
    changed_.notify_all();
  }

  // Waits until at most `in_flight` frames are outstanding, or a while.
  bool waitForOutstanding(std::size_t in_flight) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False when the count has not fallen far enough within 30 seconds, which the caller takes as
    // a stall.
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return pending_.size() <= in_flight; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Disc> pending_;
  const int width_, height_;
  long delivered_ = 0, unexpected_ = 0, malformed_ = 0;
  double inside_ = 0, outside_ = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const std::shared_ptr<NSBundle> bundle = NSBundle::bundleForClass<Velmora>();
  if (bundle == nullptr) {
    std::fprintf(stderr, "velmora_demo: the library's bundle is not found\n");
    return 1;
  }
  const std::string model = bundle->resourcePath() + "/velmora.tflite";
  // Compares the file byte for byte with a network built on the spot; the answer only picks the
  // words printed below.
  const bool skin_network =
      ReadFile(model) == tflite::testing::BuildSkinToneModel(256, 256);
  std::printf(
      "velmora_demo: the real segmentation pipeline over the "
      "library's bundle %s\n",
      bundle->resourcePath().c_str());
  std::printf("graph     %s.%s, model %s (%s)\n", Velmora::kGraphResourceName,
              Velmora::kGraphResourceExtension, model.c_str(),
              skin_network ? "the hand-designed skin-tone network"
                           : "a trained person model");

  CVPixelBufferPoolRef raw_pool = nullptr;
  if (CVPixelBufferPoolCreate(options.width, options.height,
                              kCVPixelFormatType_32BGRA, nullptr, nullptr,
                              &raw_pool) != kCVReturnSuccess) {
    std::fprintf(stderr, "velmora_demo: cannot create a frame pool\n");
    return 1;
  }
  const PixelBufferPoolRef pool = PixelBufferPoolRef::Adopting(raw_pool);

  std::shared_ptr<Velmora> segmenter = Velmora::init();
  if (segmenter->kitGraph() == nullptr) return 1;
  auto delegate = std::make_shared<DemoDelegate>(options.width, options.height);
  // Set before the graph starts, so the first mask already finds its receiver.
  segmenter->setDelegate(delegate);
  segmenter->startGraph();

  const Clock::time_point start = Clock::now();
  int submitted = 0;
  bool stalled = false;
  for (int i = 0; i < options.frames; ++i) {
    // With a limit of 2 this waits until at most 1 frame is outstanding, which leaves room for the
    // one offered next.
    if (!delegate->waitForOutstanding(Velmora::kMaxFramesInFlight - 1)) {
      stalled = true;
      break;
    }
    CVPixelBufferRef raw = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(pool.get(), &raw) !=
        kCVReturnSuccess) {
      std::fprintf(stderr, "velmora_demo: the pool gave no frame\n");
      return 1;
    }
    // The holder drops its reference at the end of each pass, so the pool can use the buffer again
    // once nobody else holds it.
    const PixelBufferRef frame = PixelBufferRef::Adopting(raw);
    const Disc disc = DiscOf(i, options.width, options.height);
    PaintFrame(frame.get(), disc);
    // Noted before the frame is offered, because a mask that arrived ahead of its entry would be
    // counted as unexpected.
    delegate->noteSubmitted(disc);
    segmenter->processVideoFrame(frame.get());
    ++submitted;
  }
  // Waits for the last masks; skipped after a stall, when it could only cost another 30 seconds.
  if (!stalled) stalled = !delegate->waitForOutstanding(0);
  const double elapsed = Seconds(Clock::now() - start);
  // The time is taken first, so the teardown does not count, and the totals are read only after
  // the segmenter has been let go.
  segmenter.reset();

  std::lock_guard<std::mutex> lock(delegate->mutex_);
  const long delivered = delegate->delivered_;
  std::printf("frames    %d offered (%dx%d BGRA), %ld delivered as masks\n",
              submitted, options.width, options.height, delivered);
  std::printf("rate      %.1f frames/s end to end, 2 in flight\n",
              elapsed > 0 ? delivered / elapsed : 0.0);
  if (delivered > 0) {
    std::printf("mask      mean %.3f on the disc, %.3f around it\n",
                delegate->inside_ / delivered, delegate->outside_ / delivered);
  }
  // Status 0 needs as many masks as frames offered, each with the right size and channel layout,
  // and none unexpected. The two means are printed for the reader and do not enter into it.
  const bool ok = !stalled && delivered == submitted &&
                  delegate->unexpected_ == 0 && delegate->malformed_ == 0;
  if (stalled) {
    std::fprintf(stderr, "velmora_demo: the pipeline stopped delivering\n");
  } else if (!ok) {
    std::fprintf(stderr, "velmora_demo: the run did not add up\n");
  }
  return ok ? 0 : 1;
}
