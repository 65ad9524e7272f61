// The Python extension velmora._velmora: NumPy frames into a VelmoraPipeline
// (segmenter/velmora_pipeline.h) and its outputs back as NumPy arrays. The
// Python package (velmora/) builds the public classes on it.
//
// The GIL is released while frames are converted, while a call waits for a
// slot or an output, and while a pipeline closes. Nothing here runs Python
// code or touches Python objects on the pipeline's worker threads: a frame
// array shared with the pipeline without a copy is handed back, when the
// pipeline lets go of it, to a list that the next call made with the GIL
// held empties.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "frontend/frame_pools.h"
#include "frontend/model_bundle_lease.h"
#include "frontend/model_checks.h"
#include "frontend/video/video_input.h"
#include "frontend/view_graphs.h"
#include "frontend/views.h"
#include "platform/cv_pixel_buffer.h"
#include "python/src/frame_conversion.h"
#include "segmenter/velmora.h"
#include "segmenter/velmora_pipeline.h"

extern "C" {
#include <libavutil/log.h>
}

namespace py = pybind11;

namespace velmora::python {
namespace {

using frontend::FramePools;

// Frame arrays the pipeline has let go of, waiting for the GIL.
struct Releases {
  // Guards `objects`, which threads without the GIL append to.
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// The list is allocated once and not destroyed at exit, so a worker thread that drops a frame
// during shutdown still finds a live mutex and vector.
Releases& TheReleases() {
  static Releases* releases = new Releases();
  return *releases;
}

// Runs on whichever thread drops the last reference to a shared frame.
void DeferRelease(void* object) {
  // Takes over the reference FrameBuffer added with Py_INCREF. Without the GIL the count must not
  // be touched, so the pointer is only queued until DrainReleases gives the reference back.
  Releases& releases = TheReleases();
  std::lock_guard<std::mutex> lock(releases.mutex);
  releases.objects.push_back(static_cast<PyObject*>(object));
}

// With the GIL held.
void DrainReleases() {
  // The list is swapped out under the lock and the references dropped after it. Py_DECREF can free
  // an array and run other code, and if that released another shared frame, DeferRelease would
  // lock the same non-recursive mutex again.
  std::vector<PyObject*> objects;
  {
    Releases& releases = TheReleases();
    std::lock_guard<std::mutex> lock(releases.mutex);
    objects.swap(releases.objects);
  }
  for (PyObject* object : objects) Py_DECREF(object);
}

// InvalidArgument becomes ValueError in Python and the other codes become RuntimeError. Only the
// message crosses over, so it has to name the failure by itself. The status must not be OK.
[[noreturn]] void Raise(const absl::Status& status) {
  const std::string message(status.message());
  if (status.code() == absl::StatusCode::kInvalidArgument) {
    throw py::value_error(message);
  }
  throw std::runtime_error(message);
}

// Runs `work` with the GIL released and takes the GIL back afterwards in
// plain code rather than in a destructor: at interpreter exit, a daemon
// thread that takes the GIL back is ended by an unwind, which a destructor
// could not let through (the process would abort).
template <class Work>
void WithoutGil(Work work) {
  // The caller must hold the GIL, and `work` must not touch Python objects. An exception from
  // `work` is kept until the GIL is back and then rethrown, since turning it into a Python error
  // needs the interpreter.
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (error) std::rethrow_exception(error);
}

// Writes a shape the way Python prints a tuple: (480, 640, 3) for three sides and (5,) for one.
std::string ShapeText(const py::array& array) {
  std::vector<std::string> sides;
  for (py::ssize_t i = 0; i < array.ndim(); ++i) {
    sides.push_back(std::to_string(array.shape(i)));
  }
  return absl::StrCat("(", absl::StrJoin(sides, ", "),
                      array.ndim() == 1 ? ",)" : ")");
}

// The layout of a frame array; TypeError or ValueError for anything that is
// not an 8-bit H x W x 3 or H x W x 4 array.
FrameLayout CheckedLayout(const py::handle& object, py::array* array_out) {
  // The checks build on each other: the type before the array is read, and the number of
  // dimensions before shape(2) is asked for. Each failure raises, so a returned layout has 3 or 4
  // channels and sides of at least 1.
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(absl::StrCat(
        "a frame is a NumPy array (H x W x 3 BGR or H x W x 4 BGRA, uint8), "
        "not ",
        std::string(py::str(py::type::handle_of(object).attr("__name__")))));
  }
  // Borrowing adds a reference and converts nothing, so the layout describes the caller's own
  // memory rather than a temporary copy.
  py::array array = py::reinterpret_borrow<py::array>(object);
  const py::dtype dtype = array.dtype();
  // Kind 'u' with one byte is uint8. Arrays of bool (kind 'b') and int8 (kind 'i') have one-byte
  // items too but are refused.
  if (dtype.kind() != 'u' || dtype.itemsize() != 1) {
    throw py::type_error(
        absl::StrCat("a frame is a uint8 array, not ",
                     std::string(py::str(static_cast<py::object>(dtype)))));
  }
  if (array.ndim() != 3) {
    throw py::value_error(absl::StrCat(
        "a frame is an H x W x 3 (BGR) or H x W x 4 (BGRA) array, not one of "
        "shape ",
        ShapeText(array)));
  }
  if (array.shape(2) != 3 && array.shape(2) != 4) {
    throw py::value_error(
        absl::StrCat("a frame has 3 (BGR) or 4 (BGRA) channels, not ",
                     array.shape(2), " (shape ", ShapeText(array), ")"));
  }
  if (array.shape(0) == 0 || array.shape(1) == 0) {
    throw py::value_error(
        absl::StrCat("a frame of shape ", ShapeText(array), " is empty"));
  }
  if (array.shape(0) > static_cast<py::ssize_t>(kCVPixelBufferMaxDimension) ||
      array.shape(1) > static_cast<py::ssize_t>(kCVPixelBufferMaxDimension)) {
    throw py::value_error(
        absl::StrCat("a frame is at most ", kCVPixelBufferMaxDimension,
                     " pixels on a side, not of shape ", ShapeText(array)));
  }
  FrameLayout layout;
  // data() points at element [0, 0, 0], which for a flipped view is not the lowest address;
  // together with the signed strides below it reaches the other pixels.
  layout.data = static_cast<const std::uint8_t*>(array.data());
  layout.height = array.shape(0);
  layout.width = array.shape(1);
  layout.channels = array.shape(2);
  layout.row_stride = array.strides(0);
  layout.column_stride = array.strides(1);
  layout.channel_stride = array.strides(2);
  // The layout holds a bare pointer, so a caller that reads pixels takes the array along to keep
  // the memory alive. A caller that needs just the sizes passes null.
  if (array_out != nullptr) *array_out = std::move(array);
  return layout;
}

// Call with the GIL held. The result either shares the array's memory or is a converted copy from
// the pool; `array` must stay alive throughout the call, because the conversion reads it with the
// GIL released.
absl::StatusOr<PixelBufferRef> FrameBuffer(const FrameLayout& layout,
                                           const py::array& array,
                                           FramePools& pools,
                                           std::mutex& pools_mutex) {
  if (CanWrap(layout)) {
    PyObject* owner = array.ptr();
    // The buffer may outlive the Python caller's own reference, so it gets one of its own, taken
    // before DeferRelease can possibly run. As the memory is shared, writing to the array while
    // the pipeline still reads it changes the frame.
    Py_INCREF(owner);
    return WrapFrame(layout, DeferRelease, owner);
  }
  absl::StatusOr<PixelBufferRef> buffer;
  WithoutGil([&] {
    {
      // The lock covers the pool access alone. Converting outside it lets several threads convert
      // their frames at the same time.
      std::lock_guard<std::mutex> lock(pools_mutex);
      buffer = pools.Get(layout.width, layout.height);
    }
    if (buffer.ok()) ConvertFrame(layout, buffer->get());
  });
  return buffer;
}

using FramePipeline = ::VelmoraPipeline;
using frontend::Model;
using frontend::Quality;
using frontend::View;

// The message is built from kAllViews, so the names it offers follow the views the front end
// defines.
View ParseView(const std::string& name) {
  if (std::optional<View> view = frontend::ParseView(name)) return *view;
  std::vector<std::string> names;
  for (View view : frontend::kAllViews) {
    names.push_back(absl::StrCat("\"", frontend::ViewName(view), "\""));
  }
  throw py::value_error(absl::StrCat(
      "view is one of ", absl::StrJoin(names, ", "), ", not \"", name, "\""));
}

Model ParseModel(const std::string& name) {
  if (std::optional<Model> model = frontend::ParseModel(name)) return *model;
  throw py::value_error(
      absl::StrCat("model is \"square\" or \"landscape\", not \"", name, "\""));
}

Quality ParseQuality(const std::string& name) {
  if (std::optional<Quality> quality = frontend::ParseQuality(name)) {
    return *quality;
  }
  throw py::value_error(
      absl::StrCat("quality is \"fast\" or \"accurate\", not \"", name, "\""));
}

// The effect controls from the package's dict of them (every key present,
// checked by name in Python), checked as every front end checks them.
frontend::Controls ControlsOf(const py::dict& given) {
  // A key that is missing from the dict leaves the default of frontend::Controls in place, so an
  // empty dict passes on the defaults.
  frontend::Controls controls;
  auto number = [&](const char* name, double* out) {
    if (!given.contains(name)) return;
    const py::handle value = given[name];
    // Python's bool is a subclass of int, so True would pass the int test and count as 1; it is
    // turned away first. Whole numbers are accepted and widened to double.
    if (py::isinstance<py::bool_>(value) ||
        !(py::isinstance<py::int_>(value) ||
          py::isinstance<py::float_>(value))) {
      throw py::value_error(absl::StrCat(name, " is a number, not ",
                                         std::string(py::repr(value))));
    }
    *out = value.cast<double>();
  };
  auto whole = [&](const char* name, int* out) {
    if (!given.contains(name)) return;
    const py::handle value = given[name];
    // A float is refused even when it has no fraction, so 3.0 raises instead of being cut to 3.
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value)) {
      throw py::value_error(absl::StrCat(name, " is a whole number, not ",
                                         std::string(py::repr(value))));
    }
    // Clamping comes before the narrowing to int. Unclamped, 4294967297 would wrap to 1 on a
    // 32-bit int and look like a reasonable setting; clamped, it reaches CheckControls as
    // 10000000.
    const long long v = value.cast<long long>();
    *out = static_cast<int>(std::clamp<long long>(v, -10000000, 10000000));
  };
  number("smoothing", &controls.smoothing);
  number("threshold", &controls.threshold);
  number("softness", &controls.softness);
  whole("refine_radius", &controls.refine_radius);
  whole("feather", &controls.feather);
  whole("blur_strength", &controls.blur_strength);
  if (given.contains("refine")) {
    const py::handle value = given["refine"];
    // Only a real bool will do here: 1 and 0 raise as well.
    if (!py::isinstance<py::bool_>(value)) {
      throw py::value_error(absl::StrCat("refine is True or False, not ",
                                         std::string(py::repr(value))));
    }
    controls.refine = value.cast<bool>();
  }
  // The lambdas settle types alone; the ranges are judged here on the complete set. A refusal is
  // raised as ValueError whatever its status code.
  absl::Status checked = frontend::CheckControls(controls);
  if (!checked.ok()) throw py::value_error(std::string(checked.message()));
  return controls;
}

// Both file system calls report through `error` instead of throwing, so a path that cannot be
// examined reads as a missing folder. The result is tidied as text, /a/b/../c becoming /a/c,
// without resolving symbolic links. The message quotes the path as it was given.
std::string AbsoluteFolder(const std::string& path, const char* what) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error || !std::filesystem::is_directory(absolute, error)) {
    throw py::value_error(absl::StrCat(what, " ", path, ": no such folder"));
  }
  return absolute.lexically_normal().string();
}

// A bundle folder as the model lease knows it: empty for the library's own
// bundle, also when it is named by its folder, so that such segmenters
// share the library's models with the others.
std::string BundleFolder(const std::string& path) {
  const std::string folder = AbsoluteFolder(path, "bundle");
  std::shared_ptr<NSBundle> library = NSBundle::bundleForClass<Velmora>();
  std::error_code error;
  // equivalent() compares the files themselves, not their spelling, so a symbolic link to the
  // library's folder counts as the library's own. If the comparison fails it yields false and the
  // folder is treated as a separate bundle.
  if (library != nullptr &&
      std::filesystem::equivalent(folder, library->resourcePath(), error)) {
    return std::string();
  }
  return folder;
}

// The pipeline behind a Python segmenter: its graph bundle, its lease on
// the model bundle, and the frame sizes of the outputs still awaited.
class Pipeline {
 public:
  // Arguments are checked before anything is opened, the four parsed ones first in the initializer
  // list. When the constructor throws, the destructor does not run, so cleanup after a failed Open
  // rests on the locals and members alone.
  Pipeline(const std::string& view, const std::string& model,
           const std::optional<std::string>& bundle,
           const std::optional<std::string>& background,
           const std::string& resource_folder, double timeout,
           const std::string& quality, const py::dict& controls,
           int graph_threads)
      : view_(ParseView(view)),
        model_(ParseModel(model)),
        quality_(ParseQuality(quality)),
        controls_(ControlsOf(controls)) {
    if (graph_threads < 0 || graph_threads > 256) {
      throw py::value_error("graph_threads lies in 0..256 (0: the default)");
    }
    graph_threads_ = graph_threads;
    // Written as a negation so that NaN, for which each comparison is false, is refused along with
    // zero and negative values.
    if (!(timeout > 0)) {
      throw py::value_error("timeout is a positive number of seconds");
    }
    // The two sides must agree: replace without a picture gives true != false, another view with a
    // picture gives false != true, and both raise.
    if ((view_ == View::kReplace) != background.has_value()) {
      throw py::value_error(
          "a background picture goes with the replace view, and only there");
    }
    const std::string folder =
        bundle.has_value() ? BundleFolder(*bundle) : std::string();
    const std::string resources =
        AbsoluteFolder(resource_folder, "resource folder");
    absl::Status status;
    // Open may take a while and runs without the GIL, so it reports by status; the Python error is
    // raised once the GIL is back.
    WithoutGil([&] {
      status =
          Open(folder, background.value_or(std::string()), resources, timeout);
    });
    if (!status.ok()) Raise(status);
  }

  // Needs the GIL, which Close releases and takes back. After an earlier Close the handles are
  // already empty and this has nothing left to tear down.
  ~Pipeline() {
    Close();
    DrainReleases();
  }

  std::int64_t Submit(const py::handle& frame) {
    // Arrays the pipeline has finished with are freed before the next one is taken on, so a caller
    // that keeps submitting does not pile them up.
    DrainReleases();
    // Holds a reference of its own until Submit returns, which keeps the pixels valid while the
    // GIL is released and other Python threads run.
    py::array array;
    const FrameLayout layout = CheckedLayout(frame, &array);
    absl::StatusOr<PixelBufferRef> buffer =
        FrameBuffer(layout, array, pools_, pools_mutex_);
    if (!buffer.ok()) Raise(buffer.status());
    absl::StatusOr<std::int64_t> ticket;
    WithoutGil([&] {
      // The copied pointer keeps the pipeline object alive if another thread calls Close during
      // the wait.
      std::shared_ptr<FramePipeline> pipeline = Current();
      ticket =
          pipeline == nullptr ? ClosedError() : pipeline->Submit(buffer->get());
      // Drops this call's reference while the GIL is still released. After a refused submission it
      // can be the last one, and then DeferRelease runs right here and queues the array.
      buffer->reset();
      if (ticket.ok()) {
        // The size is stored before the ticket goes back to Python, so a collect made with the
        // returned ticket finds it.
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_[*ticket] = {layout.width, layout.height};
      }
    });
    // An exception here leaves no entry in sizes_, since one is added only for a ticket that was
    // granted.
    if (!ticket.ok()) Raise(Worded(ticket.status()));
    return *ticket;
  }

  // kind "mask": the red channel, H x W; "bgr": H x W x 3; "bgra":
  // H x W x 4, alpha included.
  py::array Collect(std::int64_t ticket, const std::string& kind) {
    DrainReleases();
    const bool mask = kind == "mask";
    const bool alpha = kind == "bgra";
    // Checked before the ticket is used, so a misspelled kind raises without consuming the output.
    if (!mask && !alpha && kind != "bgr") {
      throw py::value_error("kind is \"mask\", \"bgr\" or \"bgra\"");
    }
    absl::StatusOr<PixelBufferRef> output;
    std::pair<std::int64_t, std::int64_t> size;
    WithoutGil([&] {
      // The wait for the output happens before mutex_ is taken; holding the mutex meanwhile would
      // block submissions, discards and Close.
      std::shared_ptr<FramePipeline> pipeline = Current();
      output = pipeline == nullptr ? ClosedError() : pipeline->Collect(ticket);
      std::lock_guard<std::mutex> lock(mutex_);
      // The entry goes whether or not the output came, so failed collects do not build up sizes.
      // If there is none, `size` stays 0 x 0.
      if (auto found = sizes_.find(ticket); found != sizes_.end()) {
        size = found->second;
        sizes_.erase(found);
      }
    });
    if (!output.ok()) Raise(Worded(output.status()));
    CVPixelBufferRef buffer = output->get();
    const auto width = static_cast<std::int64_t>(CVPixelBufferGetWidth(buffer));
    const auto height =
        static_cast<std::int64_t>(CVPixelBufferGetHeight(buffer));
    // The copy functions below rely on the 32-bit BGRA format, and the caller expects an array as
    // large as its frame. A graph that changes either one is reported here by name of what it
    // delivered, before an array is allocated.
    if (CVPixelBufferGetPixelFormatType(buffer) != kCVPixelFormatType_32BGRA ||
        width != size.first || height != size.second) {
      throw std::runtime_error(
          absl::StrCat("the graph resource delivered a ", width, "x", height,
                       " frame that is not 32-bit BGRA of its input's size ",
                       size.first, "x", size.second));
    }
    // The array is allocated with the GIL held and its rows are contiguous, as the copy functions
    // need. A 640 x 480 output gives shape (480, 640) for the mask and (480, 640, 3) for BGR.
    py::array_t<std::uint8_t> result =
        mask ? py::array_t<std::uint8_t>({height, width})
             : py::array_t<std::uint8_t>(
                   {height, width, std::int64_t{alpha ? 4 : 3}});
    // The raw pointer is fetched before the GIL goes. No other Python code has seen `result` yet,
    // so filling it without the GIL disturbs nobody.
    std::uint8_t* out = result.mutable_data();
    WithoutGil([&] {
      if (mask) {
        CopyRedChannel(buffer, out);
      } else if (alpha) {
        CopyBgra(buffer, out);
      } else {
        CopyBgr(buffer, out);
      }
      // The output is let go of while the GIL is released, after the last read of its pixels.
      output->reset();
    });
    // The frame of this output has most likely been let go of by now.
    DrainReleases();
    return result;
  }

  // On a closed pipeline this just forgets the size, and a ticket without an entry is ignored by
  // erase.
  void Discard(std::int64_t ticket) {
    std::shared_ptr<FramePipeline> pipeline = Current();
    if (pipeline != nullptr) pipeline->Discard(ticket);
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_.erase(ticket);
  }

  void Close() {
    WithoutGil([&] {
      // Moving the pointer out under the mutex lets one caller do the closing, and later calls to
      // Current see null. Close itself runs outside the mutex, because it can wait and Submit or
      // Collect may need the mutex to finish.
      std::shared_ptr<FramePipeline> pipeline;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pipeline = std::move(pipeline_);
      }
      if (pipeline != nullptr) pipeline->Close();
      // Users go before what they use: the pipeline first, then the graph bundle it runs, then the
      // lease that keeps the model lookup on its bundle.
      pipeline.reset();
      graph_.reset();
      lease_.reset();
    });
    // Closing can drop shared frames; their arrays are freed now that the GIL is back.
    DrainReleases();
  }

  // Turns true as soon as Close has taken the pipeline, which can be before the teardown has
  // ended.
  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pipeline_ == nullptr;
  }
  std::string model() const { return frontend::ModelName(model_); }
  std::string view() const { return frontend::ViewName(view_); }
  std::string quality() const { return frontend::QualityName(quality_); }
  std::string bundle_folder() const { return bundle_folder_; }

 private:
  // Composes the graph, secures its model files, writes it out as a bundle and starts a pipeline
  // on it. It runs without the GIL and must not touch Python. Results stay in locals until the
  // start succeeds; on an early return they are destroyed in reverse order, the graph bundle
  // before the lease.
  absl::Status Open(const std::string& folder, const std::string& background,
                    const std::string& resources, double timeout) {
    std::shared_ptr<NSBundle> library = NSBundle::bundleForClass<Velmora>();
    // `folder` is empty for the library's own bundle. The lease below needs that empty form, while
    // the request, the model check and the Python property need the actual path.
    bundle_folder_ = !folder.empty()      ? folder
                     : library != nullptr ? library->resourcePath()
                                          : std::string();
    frontend::ViewGraphRequest request;
    request.view = view_;
    request.model = model_;
    request.quality = quality_;
    request.controls = controls_;
    request.bundle_folder = bundle_folder_;
    request.resource_folder = resources;
    request.graph_threads = graph_threads_;
    if (view_ == View::kReplace) {
      std::error_code error;
      const std::filesystem::path absolute =
          std::filesystem::absolute(background, error);
      // If the absolute path cannot be formed, the path is used as given and CheckBackground
      // decides about it.
      request.background = error ? background : absolute.string();
      absl::Status picture = frontend::CheckBackground(request.background);
      // Recoded so that Raise turns a bad picture into ValueError, whichever code the check
      // returned.
      if (!picture.ok()) return absl::InvalidArgumentError(picture.message());
    }
    absl::StatusOr<frontend::ComposedGraph> composed =
        frontend::ComposeViewGraph(request);
    // Recoded as NotFound, which reaches Python as RuntimeError even if composing failed with
    // InvalidArgument.
    if (!composed.ok()) return absl::NotFoundError(composed.status().message());
    // Only a graph that segments reads model files through the kit's file
    // lookup, and needs the lookup pointed at its bundle.
    std::unique_ptr<frontend::ModelBundleLease> lease;
    // Taken before the model check and the start, and held until Close, so the lookup stays on
    // this bundle for as long as the graph may read from it. Without segmentation the lease
    // remains null and other bundles are not held up.
    if (composed->segments) {
      absl::StatusOr<std::unique_ptr<frontend::ModelBundleLease>> acquired =
          frontend::ModelBundleLease::Acquire(folder);
      if (!acquired.ok()) return acquired.status();
      lease = *std::move(acquired);
    }
    // The files of the chosen model and quality matter only if that choice went into the graph;
    // otherwise their absence is no reason to refuse.
    if (composed->segments && composed->selection_applied) {
      absl::Status model =
          frontend::CheckModel(model_, quality_, bundle_folder_);
      if (!model.ok()) return absl::NotFoundError(model.message());
    }
    absl::StatusOr<std::unique_ptr<frontend::GraphBundle>> graph =
        frontend::GraphBundle::Write(composed->config);
    if (!graph.ok()) return graph.status();
    FramePipeline::Options options;
    options.graph_bundle = (*graph)->bundle();
    options.graph_name = composed->source;
    options.timeout_seconds = timeout;
    graph_name_ = composed->source;
    absl::StatusOr<std::unique_ptr<FramePipeline>> pipeline =
        FramePipeline::Start(options);
    if (!pipeline.ok()) return pipeline.status();
    // No lock is needed: Open runs inside the constructor, before another thread can reach this
    // object.
    pipeline_ = std::move(*pipeline);
    graph_ = std::move(*graph);
    lease_ = std::move(lease);
    return absl::OkStatus();
  }

  // Callers work on the returned copy without mutex_. Null means closed, and each caller has to
  // test for it.
  std::shared_ptr<FramePipeline> Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pipeline_;
  }

  // The pipeline's failures in the package's words.
  absl::Status Worded(const absl::Status& status) const {
    // An aborted run gets the graph's name in front, as in "the pipeline of NAME stopped: REASON".
    // Other codes keep their own message.
    if (status.code() != absl::StatusCode::kAborted) return status;
    return absl::AbortedError(absl::StrCat("the pipeline of ", graph_name_,
                                           " stopped: ", status.message()));
  }

  static absl::Status ClosedError() {
    return absl::FailedPreconditionError("the segmenter is closed");
  }

  const View view_;
  const Model model_;
  const Quality quality_;
  const frontend::Controls controls_;
  // Not const like its neighbours, because it is assigned in the constructor's body after the
  // range check.
  int graph_threads_ = 0;
  std::string bundle_folder_;
  std::string graph_name_;  // the composed graph resource, for messages
  // Members are destroyed in reverse order of declaration, so lease_, graph_ and pipeline_ stand
  // in this order to go in the same sequence as in Close.
  std::unique_ptr<frontend::ModelBundleLease> lease_;
  std::unique_ptr<frontend::GraphBundle> graph_;

  // Guards pipeline_ and sizes_.
  mutable std::mutex mutex_;
  std::shared_ptr<FramePipeline> pipeline_;
  // Ticket to (width, height) of its input, added by Submit and removed by Collect or Discard.
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> sizes_;

  // Separate from mutex_, so fetching a buffer for a conversion does not hold up calls that need
  // the pipeline pointer or the sizes.
  std::mutex pools_mutex_;
  FramePools pools_;
};

// A video file decoded with the command's own reader: BGRA frames, and
// what decoding met on the way (damage, the announced count). One thread
// at a time; read() lets go of the GIL while it decodes.
class VideoReader {
 public:
  VideoReader(const std::string& path, int threads) {
    video::VideoInput::Options options;
    // Read hands out pictures alone, so the audio is not kept.
    options.keep_audio = false;
    options.threads = threads;
    absl::StatusOr<std::unique_ptr<video::VideoInput>> input;
    // What the decoder would print is in the report, so the libraries' own
    // lines are kept off stderr. Their log level belongs to the whole
    // process: one an application set for itself is left as it is.
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_FATAL);
    WithoutGil([&] { input = video::VideoInput::Open(path, options); });
    if (!input.ok()) Raise(input.status());
    input_ = *std::move(input);
    const AVRational rate = input_->video().frame_rate;
    // A rate of 30000/1001 becomes about 29.97. Zero stands for a file that gives no usable rate.
    fps_ = rate.num > 0 ? av_q2d(rate) : 0;
  }

  // The next frame, H x W x 4 BGRA; None after the last.
  py::object Read() {
    // After Close this raises RuntimeError, which callers can tell from None at the end of the
    // file.
    if (input_ == nullptr) Raise(absl::FailedPreconditionError("closed"));
    PixelBufferRef buffer;
    std::int64_t pts = 0;
    absl::StatusOr<bool> next = false;
    // Decoding touches no Python object, so other Python threads run meanwhile. The buffer is
    // filled from pools_ and is used below only if Next returned true.
    WithoutGil([&] { next = input_->Next(pools_, &buffer, &pts); });
    if (!next.ok()) Raise(next.status());
    if (!*next) return py::none();
    CVPixelBufferRef pixels = buffer.get();
    const std::size_t width = CVPixelBufferGetWidth(pixels);
    const std::size_t height = CVPixelBufferGetHeight(pixels);
    // The pixels are copied, so the array does not depend on the buffer, which is released when
    // Read returns.
    py::array_t<std::uint8_t> frame({static_cast<py::ssize_t>(height),
                                     static_cast<py::ssize_t>(width),
                                     py::ssize_t{4}});
    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    const auto* from =
        static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    const std::size_t stride = CVPixelBufferGetBytesPerRow(pixels);
    std::uint8_t* to = frame.mutable_data();
    for (std::size_t row = 0; row < height; ++row) {
      // Rows in the buffer may be padded while the array's are not. With a width of 10 and a
      // stride of 64, 40 bytes are copied per row, from offsets 0, 64, 128 to offsets 0, 40, 80.
      std::memcpy(to + row * width * 4, from + row * stride, width * 4);
    }
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    return frame;
  }

  // The counts are those at the time of the call, so a report on the whole file has to be taken
  // after Read has returned None and before Close.
  py::dict Report() const {
    if (input_ == nullptr) Raise(absl::FailedPreconditionError("closed"));
    const video::DecodeReport& report = input_->decode_report();
    py::dict out;
    out["complete"] = !report.damaged();
    out["frames_announced"] = report.announced();
    out["frames_decoded"] = report.decoded();
    out["refused_packets"] = report.refused_packets();
    out["damaged_frames"] = report.damaged_frames();
    out["corrupt_packets"] = report.corrupt_packets();
    out["header_overstated"] = report.header_overstated();
    // Both arms are wrapped as py::object because the conditional operator needs one common type
    // for the string and None.
    out["warning"] = report.damaged() ? py::object(py::str(report.Warning()))
                                      : py::object(py::none());
    out["note"] = report.header_overstated()
                      ? py::object(py::str(report.Note()))
                      : py::object(py::none());
    return out;
  }

  // Still answers after Close, as the rate was copied out when the file was opened.
  double fps() const { return fps_; }
  // Calling it again does nothing, because the pointer is already null.
  void Close() { input_.reset(); }

 private:
  std::unique_ptr<video::VideoInput> input_;
  FramePools pools_;
  double fps_ = 0;
};

}  // namespace
}  // namespace velmora::python

// The types in py::init and the py::arg names must follow the constructor's parameter order, since
// pybind11 matches them by position. Errors thrown by the bound methods reach Python as the
// exceptions that Raise and the checks chose.
PYBIND11_MODULE(_velmora, module) {
  using velmora::python::CheckedLayout;
  using velmora::python::Pipeline;
  module.doc() =
      "The Velmora segmenter's native layer; use the velmora package.";

  // The first six arguments have no default, so Python passes bundle and background explicitly,
  // with None where there is none.
  py::class_<Pipeline>(module, "Pipeline")
      .def(py::init<const std::string&, const std::string&,
                    const std::optional<std::string>&,
                    const std::optional<std::string>&, const std::string&,
                    double, const std::string&, const py::dict&, int>(),
           py::arg("view"), py::arg("model"), py::arg("bundle"),
           py::arg("background"), py::arg("resource_folder"),
           py::arg("timeout"), py::arg("quality") = "fast",
           py::arg("controls") = py::dict(), py::arg("graph_threads") = 0)
      .def("submit", &Pipeline::Submit, py::arg("frame"))
      .def("collect", &Pipeline::Collect, py::arg("ticket"),
           py::arg("kind") = "mask")
      .def("discard", &Pipeline::Discard, py::arg("ticket"))
      .def("close", &Pipeline::Close)
      .def_property_readonly("closed", &Pipeline::closed)
      .def_property_readonly("model", &Pipeline::model)
      .def_property_readonly("view", &Pipeline::view)
      .def_property_readonly("quality", &Pipeline::quality)
      .def_property_readonly("bundle", &Pipeline::bundle_folder);

  py::class_<velmora::python::VideoReader>(module, "VideoReader")
      .def(py::init<const std::string&, int>(), py::arg("path"),
           py::arg("threads") = 0)
      .def("read", &velmora::python::VideoReader::Read)
      .def("report", &velmora::python::VideoReader::Report)
      .def("close", &velmora::python::VideoReader::Close)
      .def_property_readonly("fps", &velmora::python::VideoReader::fps);

  // The parsed controls are thrown away; what counts is the exception. Wrong types raise as well
  // as values out of range, with the same messages as when a Pipeline is built.
  module.def(
      "check_controls",
      [](const py::dict& controls) { velmora::python::ControlsOf(controls); },
      py::arg("controls"),
      "Raises ValueError unless every effect control lies in its range.");
  module.def(
      "frame_size",
      [](const py::handle& frame) {
        // Null is enough because the sizes are read and the data pointer is not.
        const velmora::python::FrameLayout layout =
            CheckedLayout(frame, nullptr);
        // Height comes first, as in a NumPy shape, whereas model_for_frame below takes width
        // first.
        return py::make_tuple(layout.height, layout.width);
      },
      py::arg("frame"), "(height, width) of a valid frame; raises otherwise.");
  module.def(
      "model_for_frame",
      [](int width, int height) {
        return std::string(velmora::frontend::ModelName(
            velmora::frontend::ModelForFrame(width, height)));
      },
      py::arg("width"), py::arg("height"),
      "The model for frames of this size: landscape for frames wider than "
      "4:3, square otherwise.");
  module.def(
      "frame_buffer_address",
      [](const py::handle& frame) {
        py::array array;
        const velmora::python::FrameLayout layout =
            CheckedLayout(frame, &array);
        // A local pool and mutex serve the shared function without a Pipeline. For a frame that
        // needs converting, the address therefore belongs to a buffer that is gone on return and
        // is good for comparison only.
        velmora::python::FramePools pools;
        std::mutex pools_mutex;
        absl::StatusOr<PixelBufferRef> buffer =
            velmora::python::FrameBuffer(layout, array, pools, pools_mutex);
        if (!buffer.ok()) velmora::python::Raise(buffer.status());
        const auto address = reinterpret_cast<std::uintptr_t>(
            CVPixelBufferGetBaseAddress(buffer->get()));
        // Dropping the buffer queues a shared array's extra reference and the drain gives it back
        // at once, so on return this call holds nothing of the frame. The order matters: a drain
        // before the reset would leave the reference queued.
        buffer->reset();
        velmora::python::DrainReleases();
        return address;
      },
      py::arg("frame"),
      "The address of the pixel memory the pipeline would read for this "
      "frame: the array's own for a shared frame (for tests).");
}
