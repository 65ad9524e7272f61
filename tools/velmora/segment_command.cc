/*
 * Carries out one segment request and words its result. Segment goes from cheap refusals to costly
 * work: it settles existing outputs, opens the source, picks a model from the first frame's size,
 * composes the graph, opens the sink and then runs the frames. Pictures of mixed shapes may take a
 * second run into the same sink, and a contact sheet may take another for its masks. The sink is
 * committed near the end, so an earlier return leaves no new file under the final name. The
 * summary is filled along the way, for SummaryJson, InputLines and SummaryLine to read.
 */
#include "tools/velmora/segment_command.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "frontend/model_bundle_lease.h"
#include "frontend/model_checks.h"
#include "frontend/view_graphs.h"
#include "opencv2/core.hpp"
#include "platform/ns_bundle.h"
#include "segmenter/velmora.h"
#include "tools/velmora/contact_sheet.h"
#include "tools/velmora/frame_sink.h"
#include "tools/velmora/frame_source.h"
#include "tools/velmora/model_split.h"
#include "tools/velmora/progress_bar.h"
#include "tools/velmora/segment_run.h"
#include "tools/velmora/usage_error.h"

namespace velmora::cli {

using frontend::CheckBackground;
using frontend::CheckModel;
using frontend::ComposedGraph;
using frontend::ComposeViewGraph;
using frontend::GraphBundle;
using frontend::ModelBundleLease;
using frontend::ViewGraphRequest;

namespace {

namespace fs = std::filesystem;

// The path need not exist. Normalizing works on the text alone, so in /tmp "x/../bg.png" becomes
// "/tmp/bg.png" without looking at x or following links. When the current folder cannot be found,
// the path is returned as given.
std::string Absolute(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

namespace {

// The contact sheet's place, checked before the run so that a sheet that
// cannot be written fails at once rather than after the video.
absl::Status CheckSheetPlace(const std::string& path) {
  const std::string partial = PartialName(path);
  std::error_code error;
  // A bare name such as "sheet.png" has an empty parent, which stands for the current folder.
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  if (!fs::is_directory(parent, error)) {
    return absl::PermissionDeniedError(
        absl::StrCat("cannot write ", path, ": the folder ", parent.string(),
                     " does not exist"));
  }
  // The folder's permission is what counts, not that of an older sheet: WritePngAtomically creates
  // a temporary file and renames it over the final name.
  if (::access(parent.c_str(), W_OK) != 0) {
    return absl::PermissionDeniedError(
        absl::StrCat("cannot write ", path, ": ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

std::string FrameShape(int width, int height) {
  return absl::StrCat(width, "x", height);
}

// `chosen` is true when the program picked the model from the frame's shape, false when the user
// named it. The wording repeats the ModelForFrame test, so it agrees with the choice: 1920x1080
// "is wider than 4:3", 640x480 "is not wider than 4:3".
std::string ModelReason(Model model, bool chosen, cv::Size size) {
  if (!chosen) return absl::StrCat(ModelName(model), " (--model)");
  const bool wide = ModelForFrame(size.width, size.height) == Model::kLandscape;
  return absl::StrCat(
      ModelName(model), " (", FrameShape(size.width, size.height),
      wide ? " is wider than 4:3" : " is not wider than 4:3", ")");
}

// Every file the run reads: the inputs, and the pictures of input folders.
std::vector<FileIdentity> InputFiles(const std::vector<std::string>& inputs) {
  std::vector<FileIdentity> files;
  for (const std::string& input : inputs) {
    // An input without an identity is left out here without an error; OpenFrameSource is the one
    // that reports names it cannot find.
    if (std::optional<FileIdentity> identity = IdentityOf(input)) {
      files.push_back(*identity);
    }
    std::error_code error;
    if (!fs::is_directory(input, error)) continue;
    // Takes every entry of the folder, not just pictures, and does not enter sub-folders. A
    // listing that fails ends the loop quietly, since OpenFrameSource lists the folder again and
    // reports such an error.
    for (fs::directory_iterator it(input, error), end; !error && it != end;
         it.increment(error)) {
      if (std::optional<FileIdentity> identity =
              IdentityOf(it->path().string())) {
        files.push_back(*identity);
      }
    }
  }
  return files;
}

// What an existing file at `path` allows: OK to go on, kept (-n), or an
// error. Folders are merged into, as before, and never refused here.
absl::Status CheckExisting(const std::string& path,
                           const SegmentRequest& request,
                           const std::vector<FileIdentity>& inputs,
                           bool* kept) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Devices and pipes are written to, not replaced, so there is nothing to protect. A path whose
  // status cannot be read does not count as existing either, and passes.
  if (!fs::exists(status) || fs::is_directory(status) ||
      fs::is_character_file(status) || fs::is_fifo(status)) {
    return absl::OkStatus();
  }
  // Comes before the input test: keeping a file writes nothing, so it is fine even when that file
  // is an input.
  if (request.existing == SegmentRequest::Existing::kKeep) {
    *kept = true;
    return absl::OkStatus();
  }
  // Comes before the refusal below, so that a user is not told to give -y for a file that -y would
  // not replace either.
  if (IsOneOf(path, inputs)) {
    return absl::PermissionDeniedError(
        absl::StrCat("cannot write ", path,
                     ": it is an input, which is never written over"));
  }
  if (request.existing == SegmentRequest::Existing::kRefuse) {
    return absl::AlreadyExistsError(
        absl::StrCat(path, " exists (give -y to replace it, -n to keep it)"));
  }
  return absl::OkStatus();
}

// Takes the values by copy because nth_element reorders them, and the caller still hands on its
// list in the order measured. The index is fraction * size, cut to a whole number and held to the
// last element: for 10 values 0.5 picks index 5, the sixth smallest, and 0.99 picks index 9, the
// largest. An empty list gives 0.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const std::size_t at = std::min(
      values.size() - 1,
      static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below without this cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20) {
      quoted += absl::StrFormat("\\u%04x", u);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// The second run over pictures of mixed shapes: `paths` with `model`, into
// the same sink, its counts and time added to *result.
absl::Status RunDeferred(const std::vector<std::string>& paths, Model model,
                         ViewGraphRequest graph_request,
                         const SourceOptions& source_options, Quality quality,
                         const RunSettings& first_settings, FrameSink& sink,
                         RunResult* result) {
  graph_request.model = model;
  absl::StatusOr<ComposedGraph> composed = ComposeViewGraph(graph_request);
  if (!composed.ok()) return composed.status();
  // Whether the other model is needed is known only once the first run has met a picture for it,
  // so its files are checked here and not before that run.
  if (absl::Status s = CheckModel(model, quality, graph_request.bundle_folder);
      !s.ok()) {
    return s;
  }
  absl::StatusOr<std::unique_ptr<GraphBundle>> graph =
      GraphBundle::Write(composed->config);
  if (!graph.ok()) return graph.status();
  // `paths` holds picture files only, no folders, so they are read in the order in which they were
  // passed over.
  absl::StatusOr<std::unique_ptr<FrameSource>> source =
      OpenFrameSource(paths, source_options);
  if (!source.ok()) return source.status();

  RunSettings settings = first_settings;
  settings.pipeline.graph_bundle = (*graph)->bundle();
  settings.pipeline.graph_name = composed->source;
  // The contact sheet takes its frames from the first run alone; only counts, time and the
  // abandoned flag are carried over from `second`.
  settings.keep.clear();
  const std::int64_t before = result->frames_out;
  if (first_settings.on_written) {
    // Continues the first run's count: after 7 frames there, the third one here is reported as 10.
    // The call goes to first_settings and not to `settings`, whose own callback this is; the
    // caller's object outlives the run.
    settings.on_written = [before, &first_settings](std::int64_t done) {
      first_settings.on_written(before + done);
    };
  }
  RunResult second;
  absl::Status status = RunFrames(**source, sink, settings, &second);
  // Added whether or not the run succeeded, so that the summary of a failed run still tells how
  // far it got.
  result->frames_in += second.frames_in;
  result->frames_out += second.frames_out;
  result->seconds += second.seconds;
  result->pipeline_abandoned |= second.pipeline_abandoned;
  return status;
}

}  // namespace

std::string SummaryJson(const SegmentSummary& summary,
                        const absl::Status& status) {
  // The rate counts frames written, not read. A run that ended before any time was measured gives
  // 0 instead of a division by zero.
  const double fps =
      summary.seconds > 0 ? summary.frames_out / summary.seconds : 0;
  std::string json = absl::StrCat("{\"ok\": ", status.ok() ? "true" : "false");
  if (!status.ok()) {
    absl::StrAppend(&json,
                    ", \"error\": ", JsonString(std::string(status.message())));
  }
  absl::StrAppend(
      &json, ", \"frames_in\": ", summary.frames_in,
      ", \"frames_out\": ", summary.frames_out,
      ", \"dropped\": ", summary.frames_in - summary.frames_out,
      absl::StrFormat(", \"seconds\": %.3f, \"fps\": %.2f", summary.seconds,
                      fps),
      ", \"view\": ", JsonString(ViewName(summary.view)),
      ", \"model\": ", JsonString(summary.model),
      ", \"output\": ", JsonString(summary.output),
      ", \"kept_existing\": ", summary.kept_existing ? "true" : "false",
      ", \"encoder\": ", JsonString(summary.encoder),
      ", \"audio_streams\": ", summary.audio_streams);
  if (!summary.contact_sheet.empty()) {
    absl::StrAppend(&json,
                    ", \"contact_sheet\": ", JsonString(summary.contact_sheet));
  }
  if (summary.decoded_video) {
    // JsonFields has to give bare fields, without braces or a leading comma, since they are set
    // straight into this object.
    absl::StrAppend(&json, ", ", summary.decode.JsonFields());
    if (!summary.input_warning.empty()) {
      absl::StrAppend(&json,
                      ", \"warning\": ", JsonString(summary.input_warning));
    }
    if (!summary.input_note.empty()) {
      absl::StrAppend(&json, ", \"note\": ", JsonString(summary.input_note));
    }
  }
  if (summary.live) {
    absl::StrAppend(
        &json, absl::StrFormat(", \"live\": true, \"latency_ms\": "
                               "{\"p50\": %.2f, \"p99\": %.2f}",
                               summary.latency_p50_ms, summary.latency_p99_ms));
  }
  return json + "}";
}

// Each line ends with its own newline and nothing is added when there is nothing to tell, so the
// caller can print the text as it is.
std::string InputLines(const SegmentSummary& summary) {
  std::string lines;
  if (!summary.input_warning.empty()) {
    absl::StrAppend(&lines, "velmora: warning: ", summary.input_warning, "\n");
  }
  if (!summary.input_note.empty()) {
    absl::StrAppend(&lines, "velmora: note: ", summary.input_note, "\n");
  }
  return lines;
}

std::string SummaryLine(const SegmentSummary& summary) {
  // Nothing ran in this case, so the counts and the rate would all be zeros and are left out.
  if (summary.kept_existing) {
    return absl::StrCat("velmora: ", summary.output,
                        " exists; kept it (-n), nothing done");
  }
  const double fps =
      summary.seconds > 0 ? summary.frames_out / summary.seconds : 0;
  std::string line = absl::StrFormat(
      "velmora: %lld frames in, %lld out, %lld dropped in %.2f s (%.1f fps); "
      "view %s; model %s; wrote %s",
      static_cast<long long>(summary.frames_in),
      static_cast<long long>(summary.frames_out),
      static_cast<long long>(summary.frames_in - summary.frames_out),
      summary.seconds, fps, ViewName(summary.view), summary.model,
      summary.output);
  // A sink that names no encoder gets no parentheses. Otherwise the text reads like "(ENCODER, 2
  // audio streams copied)", with the audio part left out when no stream was copied.
  if (!summary.encoder.empty()) {
    absl::StrAppend(&line, " (", summary.encoder);
    if (summary.audio_streams > 0) {
      absl::StrAppend(&line, ", ", summary.audio_streams, " audio stream",
                      summary.audio_streams == 1 ? "" : "s", " copied");
    }
    absl::StrAppend(&line, ")");
  }
  if (summary.live) {
    absl::StrAppend(
        &line, absl::StrFormat("; latency p50 %.1f ms, p99 %.1f ms",
                               summary.latency_p50_ms, summary.latency_p99_ms));
  }
  // Segment refuses a contact sheet in live mode, so this follows the output's name or its encoder
  // and never the latencies.
  if (!summary.contact_sheet.empty()) {
    absl::StrAppend(&line, " and ", summary.contact_sheet);
  }
  return line;
}

absl::Status Segment(const SegmentRequest& request,
                     const SegmentEnvironment& environment,
                     SegmentSummary* summary) {
  // Set before the first possible failure, because a failed run is also reported through the
  // summary when JSON is asked for.
  summary->view = request.view;
  summary->output = request.output == "-" ? "standard output" : request.output;
  summary->live = request.live;

  // Taken before anything is created. The list serves twice: for the check of existing files here,
  // and later for the sink.
  const std::vector<FileIdentity> inputs = InputFiles(request.inputs);
  for (const std::string& place : {request.output, request.contact_sheet}) {
    if (place.empty()) continue;
    if (absl::Status s =
            CheckExisting(place, request, inputs, &summary->kept_existing);
        !s.ok()) {
      return s;
    }
    // One kept file, be it the output or the contact sheet, ends the whole run as a success before
    // any input is opened.
    if (summary->kept_existing) return absl::OkStatus();
  }
  if (request.live && !request.contact_sheet.empty()) {
    return UsageErrorStatus("--contact-sheet is not for live mode");
  }

  SourceOptions source_options;
  // Sound is read only where it goes: into a video that is not live.
  source_options.keep_audio = !request.no_audio && !request.live &&
                              WritesVideo(request.output, request.format);
  source_options.low_delay = request.live;
  source_options.format = request.input_format;
  source_options.interrupted = environment.interrupted;
  source_options.decode_threads = request.decode_threads;
  absl::StatusOr<std::unique_ptr<FrameSource>> source =
      OpenFrameSource(request.inputs, source_options);
  if (!source.ok()) return source.status();
  // Null for pictures, which is how the rest of this function tells the two kinds apart. The
  // object belongs to *source.
  video::VideoInput* video = (*source)->video_input();
  // For pictures the expected count is exact, so a folder that holds a single picture is accepted
  // too.
  if (IsSinglePictureName(request.output) &&
      (video != nullptr || (*source)->expected_frames() != 1)) {
    return UsageErrorStatus(absl::StrCat(
        request.output,
        ": one picture out takes one picture in; give a folder or a video"));
  }
  if (request.fps > 0 && video != nullptr && !video->audio_streams().empty()) {
    return UsageErrorStatus(
        "--fps retimes every frame, which would put the sound out of step: "
        "add --no-audio");
  }

  // The bundle that provides the model files (and the output view's graph).
  std::shared_ptr<NSBundle> bundle;
  if (!request.bundle.empty()) {
    bundle = NSBundle::bundleWithPath(Absolute(request.bundle));
    if (bundle == nullptr) {
      return absl::NotFoundError(
          absl::StrCat("bundle ", request.bundle, ": no such folder"));
    }
  } else {
    bundle = NSBundle::bundleForClass<Velmora>();
    if (bundle == nullptr) {
      return absl::NotFoundError("the library's bundle cannot be found");
    }
  }
  // Held until Segment returns, so that it also covers the second run over deferred pictures and
  // the run for the sheet's masks.
  absl::StatusOr<std::unique_ptr<ModelBundleLease>> model_bundle =
      ModelBundleLease::Acquire(
          request.bundle.empty() ? std::string() : bundle->resourcePath());
  if (!model_bundle.ok()) return model_bundle.status();

  // Known from opening the source, so no frame is used up to choose the model.
  const cv::Size first = (*source)->first_size();
  const Model model =
      request.model.value_or(ModelForFrame(first.width, first.height));

  std::string background;
  // Only the replace view reads a background; for the others the path stays empty and whatever the
  // request holds is not checked.
  if (request.view == View::kReplace) {
    background = Absolute(request.background);
    if (absl::Status s = CheckBackground(background); !s.ok()) return s;
  }
  if (!request.contact_sheet.empty()) {
    if (absl::Status s = CheckSheetPlace(request.contact_sheet); !s.ok()) {
      return s;
    }
  }

  ViewGraphRequest graph_request;
  graph_request.view = request.view;
  graph_request.model = model;
  graph_request.quality = request.quality;
  graph_request.controls = request.controls;
  graph_request.background = background;
  graph_request.bundle_folder = bundle->resourcePath();
  graph_request.resource_folder = environment.resource_folder;
  graph_request.graph_threads = request.graph_threads;
  // Composed before the model files are checked, because only the result tells whether the graph
  // segments at all and whether it took the model asked for.
  absl::StatusOr<ComposedGraph> composed = ComposeViewGraph(graph_request);
  if (!composed.ok()) return composed.status();
  // When the graph resource picks its own model, which file it loads is
  // its business: a missing one then shows when the run fails.
  if (composed->segments && composed->selection_applied) {
    if (absl::Status s =
            CheckModel(model, request.quality, bundle->resourcePath());
        !s.ok()) {
      return s;
    }
  }
  summary->model = !composed->segments
                       ? "none (the graph resource segments nothing)"
                   : composed->selection_applied
                       ? ModelReason(model, !request.model.has_value(), first)
                       : "set by the graph resource";
  if (composed->segments && request.quality == Quality::kAccurate) {
    absl::StrAppend(&summary->model, ", quality accurate");
  }
  absl::StatusOr<std::unique_ptr<GraphBundle>> graph =
      GraphBundle::Write(composed->config);
  if (!graph.ok()) return graph.status();

  SinkOptions sink_options;
  VideoOutputSettings& encoding = sink_options.video;
  encoding.format = request.format;
  encoding.codec = request.codec;
  encoding.crf = request.crf;
  encoding.bitrate = request.bitrate;
  encoding.preset = request.preset;
  encoding.low_delay = request.live;
  encoding.threads = request.encode_threads;
  // A live run finishes its output after an interrupt; any other gives up
  // a blocked write.
  if (!request.live) encoding.interrupted = environment.interrupted;
  // Pictures have no timing of their own, so as a video they run at 10 frames per second unless
  // the request gives a rate. A video gets a fixed rate only on request. av_d2q turns the number
  // into a fraction with terms up to 100000: 29.97 becomes 2997/100.
  if (request.fps > 0 || video == nullptr) {
    encoding.fixed_rate = av_d2q(request.fps > 0 ? request.fps : 10, 100000);
    encoding.frame_rate = encoding.fixed_rate;
  }
  if (video != nullptr) {
    const video::VideoStreamInfo& info = video->video();
    encoding.time_base = info.time_base;
    // Without a requested rate the video keeps its own; with one, the value set above must stay.
    if (request.fps <= 0) encoding.frame_rate = info.frame_rate;
    encoding.display_matrix = info.display_matrix;
    encoding.color_range = info.color_range;
    encoding.colorspace = info.colorspace;
    encoding.primaries = info.primaries;
    encoding.transfer = info.transfer;
    // The sink borrows this pointer. `source` is declared before `sink` and is therefore destroyed
    // after it.
    if (!video->audio_streams().empty()) encoding.audio = video;
  }
  // A frame limit can end the pictures while the input's sound goes on.
  sink_options.audio_to_video_end = request.max_frames > 0;
  // CheckExisting lets folders pass, so the sink needs the identities to refuse replacing an input
  // picture inside an output folder.
  sink_options.inputs = inputs;
  sink_options.alpha = frontend::ShowsAlpha(request.view);
  // Opened after the checks above because opening creates the temporary file or folder; a refused
  // request leaves nothing to remove.
  absl::StatusOr<std::unique_ptr<FrameSink>> sink =
      OpenFrameSink(request.output, sink_options);
  if (!sink.ok()) return sink.status();
  summary->encoder = (*sink)->encoder();
  summary->audio_streams = (*sink)->audio_streams();

  std::int64_t total = (*source)->expected_frames();
  // A limit replaces an unknown or larger count: with a limit of 100, an expected 0 or 500 becomes
  // 100, while 40 stays 40.
  if (request.max_frames > 0 && (total == 0 || total > request.max_frames)) {
    total = request.max_frames;
  }
  ProgressBar progress(environment.progress_bar && !request.quiet, total);

  RunSettings settings;
  settings.pipeline.graph_bundle = (*graph)->bundle();
  settings.pipeline.graph_name = composed->source;
  settings.pipeline.timeout_seconds = request.timeout_seconds;
  // A live run ends its input when interrupted, and finishes the output.
  settings.pipeline.interrupted =
      request.live ? nullptr : environment.interrupted;
  settings.interrupted = environment.interrupted;
  settings.live = request.live;
  settings.paced = video == nullptr || !video->is_device();
  settings.max_frames = request.max_frames;
  // The same test sets the sink's alpha, so the run and the sink agree on whether frames carry it.
  settings.alpha = frontend::ShowsAlpha(request.view);
  // Holds `progress` by reference, which works because it is declared before `settings` and
  // outlives both runs.
  settings.on_written = [&progress](std::int64_t done) {
    progress.Update(done);
  };
  if (!request.contact_sheet.empty()) {
    // Chosen from the total after the frame limit is applied, not from the whole input's length.
    settings.keep = ContactSheetFrames(total);
  }
  // Pictures under the default choice each get the model their own shape
  // picks: the first picture's model runs first, passing over the others,
  // which a second run then segments with the other model.
  std::optional<ModelSplitSource> split;
  // All of these must hold: no model was named, the input is more than one picture, the run is
  // neither live nor limited, and the graph takes the model it is told. Otherwise `model` serves
  // the whole input.
  if (!request.model.has_value() && video == nullptr && !request.live &&
      request.max_frames == 0 && composed->selection_applied &&
      (*source)->expected_frames() > 1) {
    split.emplace(**source, model);
  }
  RunResult result;
  absl::Status status =
      RunFrames(split ? static_cast<FrameSource&>(*split) : **source, **sink,
                settings, &result);
  // The second run starts only after a first one that succeeded, and writes into the same
  // uncommitted sink, so a failure in either leaves the output uncommitted.
  if (status.ok() && split && !split->deferred().empty()) {
    const Model other =
        model == Model::kSquare ? Model::kLandscape : Model::kSquare;
    status =
        RunDeferred(split->deferred(), other, graph_request, source_options,
                    request.quality, settings, **sink, &result);
    const std::int64_t others =
        static_cast<std::int64_t>(split->deferred().size());
    // frames_in already includes the second run here: of 5 pictures with 2 deferred, 5 - 2 leaves
    // 3 for the first model. The text replaces the earlier one, which is why the quality is
    // appended again below.
    summary->model =
        absl::StrCat("per picture: ", result.frames_in - others, " ",
                     ModelName(model), ", ", others, " ", ModelName(other),
                     " (landscape for pictures wider than 4:3)");
    if (request.quality == Quality::kAccurate) {
      absl::StrAppend(&summary->model, ", quality accurate");
    }
  }
  progress.Clear();
  // Filled before the status is looked at, so that a failed or interrupted run still reports its
  // counts and any damage found in the input.
  summary->frames_in = result.frames_in;
  summary->frames_out = result.frames_out;
  summary->seconds = result.seconds;
  summary->pipeline_abandoned = result.pipeline_abandoned;
  // Both percentiles must be taken before the list is moved into the summary two lines down.
  summary->latency_p50_ms = Percentile(result.latencies_ms, 0.5);
  summary->latency_p99_ms = Percentile(result.latencies_ms, 0.99);
  summary->latencies_ms = std::move(result.latencies_ms);
  if (video != nullptr) {
    summary->decoded_video = true;
    summary->decode = video->decode_report();
    // Reaching the limit counts as not read to the end, since more frames may follow: with a limit
    // of 100, reading 100 gives false and reading 60 gives true, unless the run was interrupted.
    summary->read_to_end =
        (request.max_frames == 0 || result.frames_in < request.max_frames) &&
        !(environment.interrupted != nullptr &&
          environment.interrupted->load());
    const std::string& input = request.inputs.front();
    // Damage outranks the note about the header. That note also needs a full read, because a run
    // cut short gets fewer frames than the header promises in any case.
    if (summary->decode.damaged()) {
      summary->input_warning =
          absl::StrCat(input, ": ", summary->decode.Warning());
    } else if (summary->read_to_end && summary->decode.header_overstated()) {
      summary->input_note = absl::StrCat(input, ": ", summary->decode.Note());
    }
  }
  if (!status.ok()) return status;
  // Returns before Commit, so the destroyed sink abandons the frames already written.
  if (request.strict && !summary->input_warning.empty()) {
    return absl::DataLossError(
        absl::StrCat(summary->input_warning, " (--strict: nothing written)"));
  }
  // A run that read nothing can still end with an OK status; without this test an empty output
  // would be committed.
  if (result.frames_in == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat(request.inputs.front(), ": no frame could be read"));
  }

  // Drawn before the output is committed, so that a failure in the extra mask run leaves the
  // output uncommitted as well.
  cv::Mat sheet;
  if (!request.contact_sheet.empty()) {
    std::vector<ContactSheetRow> rows;
    std::vector<cv::Mat> inputs;
    // `rows` and `inputs` grow together, so that the mask made from inputs[i] belongs to rows[i].
    // Copies of a cv::Mat share their pixels, which keeps both lists cheap.
    for (const auto& [index, input] : result.kept_inputs) {
      rows.push_back({index, input, cv::Mat(), result.kept_outputs[index]});
      inputs.push_back(input);
    }
    // In the mask view the output already is the mask, so no further run is needed.
    if (request.view == View::kMask) {
      for (ContactSheetRow& row : rows) row.mask = row.output;
    } else if (!rows.empty()) {
      // The masks come from a second, short run of the mask view over the
      // frames shown.
      ViewGraphRequest mask_request = graph_request;
      mask_request.view = View::kMask;
      absl::StatusOr<ComposedGraph> mask_graph = ComposeViewGraph(mask_request);
      if (!mask_graph.ok()) return mask_graph.status();
      absl::StatusOr<std::unique_ptr<GraphBundle>> mask_bundle =
          GraphBundle::Write(mask_graph->config);
      if (!mask_bundle.ok()) return mask_bundle.status();
      std::unique_ptr<FrameSource> shown = MemoryFrameSource(inputs);
      // Declared before `collected`, which appends to it and must not outlive it.
      std::vector<cv::Mat> masks;
      std::unique_ptr<FrameSink> collected = MemoryFrameSink(&masks);
      RunSettings mask_settings;
      // The pipeline's timeout and interrupt flag carry over and only the graph is replaced.
      // Progress callback, frame limit and kept frames stay at their defaults, as this run is not
      // part of the user's output.
      mask_settings.pipeline = settings.pipeline;
      mask_settings.pipeline.graph_bundle = (*mask_bundle)->bundle();
      mask_settings.pipeline.graph_name = mask_graph->source;
      RunResult mask_result;
      status = RunFrames(*shown, *collected, mask_settings, &mask_result);
      summary->pipeline_abandoned = mask_result.pipeline_abandoned;
      if (!status.ok()) return status;
      // The shorter list ends the loop; with fewer masks than rows, the last rows keep an empty
      // mask.
      for (std::size_t i = 0; i < rows.size() && i < masks.size(); ++i) {
        rows[i].mask = masks[i];
      }
    }
    sheet = DrawContactSheet(
        absl::StrCat("velmora segment ",
                     fs::path(request.inputs.front()).filename().string(),
                     " - view ", ViewName(request.view), ", model ",
                     summary->model),
        rows);
  }

  // The output comes first: if the sheet then cannot be written, the run reports an error but the
  // finished output stays in place.
  if (absl::Status s = (*sink)->Commit(); !s.ok()) return s;
  if (!sheet.empty()) {
    if (absl::Status s = WritePngAtomically(request.contact_sheet, sheet);
        !s.ok()) {
      return s;
    }
    // Set only once the sheet is written, so the summaries never name one that was not made.
    summary->contact_sheet = request.contact_sheet;
  }
  return absl::OkStatus();
}

}  // namespace velmora::cli
