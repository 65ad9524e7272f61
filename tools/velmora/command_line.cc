/*
 * Turns the words after the program name into one CommandLine: a request to run, help, version, or
 * a usage error with its message. A single left-to-right pass stores what it reads in the request
 * and stops at the first bad word; small parsers turn text into numbers and report failure by
 * returning false. Rules that span several options wait until the pass is done, because options
 * may come in whatever order. Nothing is printed and no file is opened here, so the caller acts on
 * the returned action.
 */
#include "tools/velmora/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace velmora::cli {
namespace {

// Starts from a fresh CommandLine, so a request that was half filled when the error turned up is
// not handed back with it.
CommandLine UsageError(std::string message) {
  CommandLine line;
  line.action = CommandLine::Action::kUsageError;
  line.error = std::move(message);
  return line;
}

// The most threads any part of a job takes (the graph's executor allows
// no more).
constexpr int kMaxThreads = 256;

// Accepts whole numbers from 1 up. strtoll reports overflow only through errno, which is why errno
// is cleared first, and a leftover character such as the x in "12x" shows at end. Zero is refused,
// so the fields that use 0 for "not given" keep that meaning. out is left alone on failure.
bool ParseCount(const std::string& text, std::int64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return false;
  *out = value;
  return true;
}

// Bounds are inclusive. The empty check matters because strtod would turn "" into 0 with end at
// the terminator, which a range starting at 0 would let through. isfinite is needed for "nan",
// which strtod reads and which compares false with both bounds. out is written only on success.
bool ParseNumber(const std::string& text, double low, double high,
                 double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < low ||
      value > high) {
    return false;
  }
  *out = value;
  return true;
}

// "2500000", "2500k" or "2.5M".
bool ParseBitrate(const std::string& text, std::int64_t* out) {
  if (text.empty()) return false;
  double scale = 1;
  std::string digits = text;
  const char last = digits.back();
  if (last == 'k' || last == 'K') scale = 1e3;
  if (last == 'm' || last == 'M') scale = 1e6;
  // Only the suffix is cut off, so "2.5M" becomes 2.5 times 1e6 = 2500000, and a lone "k" leaves
  // an empty text that ParseNumber refuses.
  if (scale != 1) digits.pop_back();
  double value = 0;
  // The upper limit keeps the cast in range: 1e12 times 1e6 is 1e18, below the 64-bit maximum of
  // about 9.2e18.
  if (!ParseNumber(digits, 1, 1e12, &value)) return false;
  *out = static_cast<std::int64_t>(value * scale);
  // Rates under 1000 bits per second fail, so "500" is refused while "1k" passes. out has already
  // been written by then, so a caller must not use it after false.
  return *out >= 1000;
}

bool ParseSeconds(const std::string& text, double* out) {
  double value = 0;
  if (!ParseNumber(text, 0, 24 * 3600, &value) || value <= 0) return false;
  *out = value;
  return true;
}

// Takes a minus sign, unlike ParseCount, since an edge can be moved inwards with a negative
// number. The limit of a million either way keeps the cast to int exact where long is wider;
// narrower limits for an option are not applied here.
bool ParseWhole(const std::string& text, int* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < -1000000 || value > 1000000) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

// A raw string, so the text comes out as laid out here, and a closing parenthesis directly
// followed by a double quote would end it early. Its defaults, ranges and option names are typed
// by hand and not taken from the parser or from SegmentRequest, so a change there has to be made
// here as well.
std::string HelpText() {
  return R"(Usage: velmora segment INPUT... -o OUTPUT [options]
       velmora live INPUT OUTPUT [options]
       velmora --help | --version

Segments the person in every frame of INPUT and writes the result to OUTPUT.
INPUT is a video file, one or more pictures, or a folder of pictures. OUTPUT
is a video file (.mp4, .m4v, .mov, .mkv or .avi) or a folder, into which
every frame goes as a PNG picture, or one picture (.png, .jpg) for one
picture in. "-" as INPUT reads a video from standard input; "-" as OUTPUT
writes one to standard output (with --format; the summary then goes to
stderr). Output is written under a temporary name and appears only when the
run has succeeded; an input is never written over, and an existing OUTPUT
is refused unless -y is given.

`velmora live` (or --live) segments INPUT as it comes: a camera
(/dev/videoN) or a file or pipe read at its own frame rate. OUTPUT is a
virtual camera (/dev/videoN of v4l2loopback), a file or "-". When the
segmenter is busy the newest frame wins; the dropped frames are counted.
An interrupt (Ctrl-C) ends the input, and the output is finished.

Options:
  -o, --output PATH         where the result goes (required)
  --view VIEW               what is written for each frame (default output):
                              output   what the graph resource puts out (for
                                       the shipped one, the person mask)
                              mask     the person mask: red and alpha hold it
                              overlay  the frame with the person highlighted
                              blur     the frame with its background blurred
                              replace  the person over the --background picture
                                       or video (which loops)
                              matte    the person mask as a grey matte
                              cutout   the person cut out: the frame with
                                       the mask as alpha (pictures only: a
                                       .png or a folder of PNGs)
  --background FILE         the picture or video behind the person, for
                            --view replace
  --model square|landscape  the model: square (256x256) or landscape
                            (256x144); by default landscape for frames wider
                            than 4:3, square otherwise (a video's first
                            frame decides; each picture has its own)
  --bundle DIR              a bundle of your own: its velmora_gpu.binarypb is
                            the graph resource of --view output, and its model
                            files (velmora.tflite, velmora_landscape.tflite)
                            serve every view
  --quality fast|accurate   the model tier (default fast): accurate runs
                            velmora_accurate.tflite (square) or
                            velmora_accurate_landscape.tflite (landscape) from
                            the same bundle
Mask effects (every view that uses the mask):
  --smoothing S             temporal smoothing, 0 (off) to 1 (strongest),
                            where the frame itself holds still (default 0.9)
  --refine on|off           edge refinement guided by the full-resolution
                            frame (default off)
  --refine-radius PX        its window radius, 1 to 64 pixels (default 8)
  --threshold T             the mask value at the middle of the edge, 0 to 1
                            (default 0.5)
  --softness W              the width of the edge ramp, 0 (hard cut) to 1
                            (default 1: the mask's own soft edge)
  --feather PX              move the edge inwards (negative) or outwards
                            (positive) and soften it, -100 to 100 (default 0)
  --blur-strength PX        the blur view's blur radius, 1 to 1024 pixels
                            (default 0: the longer side / 48)
  --contact-sheet FILE.png  also write a picture of a few frames spread over
                            the input, each as input, mask and output
  --frames N                segment only the first N frames
  --timeout SECONDS         give up when the pipeline delivers nothing for this
                            long (default 30)
  -y, --overwrite           replace an existing OUTPUT (never an input)
  -n, --no-overwrite        keep an existing OUTPUT and exit without work
  --codec NAME              the video encoder (libx264, mpeg4, mjpeg, ...);
                            by default H.264 (libx264) for .mp4, .m4v, .mov
                            and .mkv, Motion JPEG for .avi
  --crf N                   constant quality for encoders that have it
                            (libx264: 0 lossless .. 51 worst, default 26,
                            23 with --preset)
  --bitrate RATE            bits per second instead (2500k, 2.5M)
  --preset NAME             the encoder's speed against size (libx264:
                            ultrafast, superfast, veryfast, faster, fast,
                            medium, ...; by default the command's own:
                            ultrafast with arithmetic coding and B-frames)
  --fps RATE                the output's frame rate: every frame is kept and
                            retimed (pictures: default 10; a video keeps its
                            own timing by default)
  --no-audio                leave out the input's audio (kept unchanged by
                            default)
  --format NAME             the output's container (matroska, mp4, nut, ...),
                            needed for "-"
  --input-format NAME       the input's container or device (probed by
                            default; v4l2 for /dev/video*)
  --json                    a JSON summary on stdout instead of the line
  --strict                  fail (exit 1, nothing written) when the input is
                            damaged, instead of a warning
  --decode-threads N        the video decoder's threads (default: half the
                            cores, 1 to 4)
  --encode-threads N        the video encoder's threads (default: the
                            encoder's own, about 1.5 per core for libx264)
  --graph-threads N         the threads that run the graph's stages
                            (inference, the mask stages; default: the cores,
                            at most 8)
  --live                    as `velmora live`
  -q, --quiet               no progress bar and no summary line
  --verbose                 show the kit's log lines, such as the files found
  -h, --help                show this help and exit
  --version                 show the version and exit

Exit status: 0 when the output is written, 1 when the run fails, 2 for usage
errors, 130 when interrupted.
)";
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return UsageError("no command given");
  // Help wins over the other checks, so this scan comes before the command is looked at: "velmora
  // nonsense --help" still shows the help. It does not know which words are option values, so "-o
  // -h" asks for help too. After "--" words are file names, and an input called "-h" can be given
  // there.
  for (const std::string& word : arguments) {
    if (word == "-h" || word == "--help") {
      CommandLine line;
      line.action = CommandLine::Action::kHelp;
      return line;
    }
    if (word == "--") break;
  }
  if (arguments[0] == "--version") {
    if (arguments.size() > 1) return UsageError("--version takes no arguments");
    CommandLine line;
    line.action = CommandLine::Action::kVersion;
    return line;
  }
  if (arguments[0] != "segment" && arguments[0] != "live") {
    return UsageError(absl::StrCat("unknown command '", arguments[0], "'"));
  }

  CommandLine line;
  line.action = CommandLine::Action::kSegment;
  // A reference into line, so what the loop stores is already in the value returned at the end.
  SegmentRequest& request = line.segment;
  request.live = arguments[0] == "live";
  bool only_inputs = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string word = arguments[i];
    // A lone "-" counts as an input, since it stands for standard input, and so does an empty
    // word. Inputs and options may be mixed: "a.png -q b.png" gives two inputs.
    if (only_inputs || word.empty() || word[0] != '-' || word == "-") {
      request.inputs.push_back(word);
      continue;
    }
    if (word == "--") {
      only_inputs = true;
      continue;
    }
    // "--name=value" or "--name value".
    std::string name = word;
    std::optional<std::string> value;
    // Only the first equals sign splits, so "--background=a=b.png" gives the value "a=b.png".
    // Short options are not split: "-o=x" stays one name and ends up as an unknown option.
    if (const std::size_t equals = word.find('=');
        absl::StartsWith(word, "--") && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
    }
    // Prefers the value attached with an equals sign; otherwise it takes the next word and moves
    // the loop's own index past it, so that word is not read again as an option or input. It must
    // therefore run once per option. The next word is taken whatever it looks like, which lets
    // "--feather -5" and "-o -" work. The result is nullopt at the end of the line, while
    // "--name=" gives an empty text; callers refuse both.
    auto take_value = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
    // Refuses an attached value, so "--quiet=no" is an error and not a quiet run.
    auto flag = [&](bool* target) {
      if (value) return false;
      *target = true;
      return true;
    };

    if (name == "--quiet" || name == "-q") {
      if (!flag(&request.quiet)) return UsageError("--quiet takes no value");
      continue;
    }
    if (name == "-y" || name == "--overwrite" || name == "-n" ||
        name == "--no-overwrite") {
      if (value) return UsageError(absl::StrCat(name, " takes no value"));
      const SegmentRequest::Existing choice =
          name == "-y" || name == "--overwrite"
              ? SegmentRequest::Existing::kOverwrite
              : SegmentRequest::Existing::kKeep;
      // kRefuse doubles as "nothing chosen yet", so repeating -y is fine and only the opposite
      // choice is an error.
      if (request.existing != SegmentRequest::Existing::kRefuse &&
          request.existing != choice) {
        return UsageError("-y and -n contradict each other");
      }
      request.existing = choice;
      continue;
    }
    if (name == "--no-audio" || name == "--json" || name == "--live" ||
        name == "--strict") {
      // --live is the fall-through case of this chain, so a name added to the condition above
      // needs a case of its own here. These switches can only turn a field on, so "velmora live"
      // with --live means the same as without it.
      bool* target = name == "--no-audio" ? &request.no_audio
                     : name == "--json"   ? &request.json
                     : name == "--strict" ? &request.strict
                                          : &request.live;
      if (!flag(target)) {
        return UsageError(absl::StrCat(name, " takes no value"));
      }
      continue;
    }
    if (name == "--verbose") {
      if (!flag(&request.verbose)) {
        return UsageError("--verbose takes no value");
      }
      continue;
    }
    // The encoding and container options, each with a value.
    if (name == "--codec" || name == "--crf" || name == "--bitrate" ||
        name == "--preset" || name == "--fps" || name == "--format" ||
        name == "--input-format") {
      const std::optional<std::string> given = take_value();
      if (!given || given->empty()) {
        return UsageError(absl::StrCat(name, " needs a value"));
      }
      if (name == "--codec") {
        request.codec = *given;
      } else if (name == "--crf") {
        double crf = 0;
        if (!ParseNumber(*given, 0, 63, &crf) || crf != std::floor(crf)) {
          return UsageError(absl::StrCat(
              "--crf needs a whole number from 0 to 63, not '", *given, "'"));
        }
        request.crf = static_cast<int>(crf);
      } else if (name == "--bitrate") {
        if (!ParseBitrate(*given, &request.bitrate)) {
          return UsageError(absl::StrCat(
              "--bitrate needs bits per second (2500k, 2.5M), not '", *given,
              "'"));
        }
      } else if (name == "--fps") {
        if (!ParseNumber(*given, 0.01, 1000, &request.fps) ||
            request.fps < 0.01) {
          return UsageError(
              absl::StrCat("--fps needs a frame rate from 0.01 to 1000, not '",
                           *given, "'"));
        }
      } else if (name == "--preset") {
        request.preset = *given;
      } else if (name == "--format") {
        request.format = *given;
      } else if (name == "--input-format") {
        request.input_format = *given;
      }
      continue;
    }
    // The mask effect controls (frontend/controls.h), checked together
    // once every option is read.
    const bool effect = name == "--smoothing" || name == "--threshold" ||
                        name == "--softness" || name == "--refine" ||
                        name == "--refine-radius" || name == "--feather" ||
                        name == "--blur-strength";
    if (effect) {
      const std::optional<std::string> given = take_value();
      if (!given || given->empty()) {
        return UsageError(absl::StrCat(name, " needs a value"));
      }
      if (name == "--smoothing" || name == "--threshold" ||
          name == "--softness") {
        double number = 0;
        // The wide range only weeds out text that is no number. "--threshold 2" passes here and is
        // left to CheckControls after the loop.
        if (!ParseNumber(*given, -1e9, 1e9, &number)) {
          return UsageError(absl::StrCat(
              name, " needs a number from 0 to 1, not '", *given, "'"));
        }
        frontend::Controls& c = request.controls;
        (name == "--smoothing"   ? c.smoothing
         : name == "--threshold" ? c.threshold
                                 : c.softness) = number;
      } else if (name == "--refine-radius" || name == "--feather" ||
                 name == "--blur-strength") {
        int number = 0;
        if (!ParseWhole(*given, &number)) {
          return UsageError(absl::StrCat(name,
                                         " needs a whole number of "
                                         "pixels, not '",
                                         *given, "'"));
        }
        frontend::Controls& c = request.controls;
        (name == "--refine-radius" ? c.refine_radius
         : name == "--feather"     ? c.feather
                                   : c.blur_strength) = number;
        // The stored number alone cannot show whether the option was typed, since its default may
        // be typed as well. The view check after the loop needs to know.
        if (name == "--blur-strength") request.blur_strength_given = true;
      } else if (name == "--refine") {
        if (!frontend::ParseSwitch(*given, &request.controls.refine)) {
          return UsageError(
              absl::StrCat("--refine is on or off, not '", *given, "'"));
        }
      }
      continue;
    }
    const bool takes_value =
        name == "-o" || name == "--output" || name == "--view" ||
        name == "--background" || name == "--model" || name == "--bundle" ||
        name == "--contact-sheet" || name == "--frames" ||
        name == "--timeout" || name == "--quality" ||
        name == "--decode-threads" || name == "--encode-threads" ||
        name == "--graph-threads";
    // Checked before take_value, so an unknown option does not swallow the word after it. A new
    // option with a value needs its name in the list above and a branch in the chain below; with
    // the name alone its value would be read and silently dropped.
    if (!takes_value) {
      return UsageError(absl::StrCat("unknown option '", word, "'"));
    }
    const std::optional<std::string> given = take_value();
    if (!given || given->empty()) {
      return UsageError(absl::StrCat(name, " needs a value"));
    }
    if (name == "-o" || name == "--output") {
      // Only OUTPUT is refused when repeated. Other options in this chain overwrite what was
      // stored, so with "--view mask --view blur" the last one holds.
      if (!request.output.empty()) return UsageError("more than one OUTPUT");
      request.output = *given;
    } else if (name == "--view") {
      const std::optional<View> view = ParseView(*given);
      if (view.has_value()) request.view = *view;
      if (!view.has_value()) {
        return UsageError(absl::StrCat(
            "unknown view '", *given,
            "' (output, mask, overlay, blur, replace, matte or cutout)"));
      }
    } else if (name == "--background") {
      request.background = *given;
    } else if (name == "--model") {
      if (*given == "square") {
        request.model = Model::kSquare;
      } else if (*given == "landscape") {
        request.model = Model::kLandscape;
      } else {
        return UsageError(
            absl::StrCat("unknown model '", *given, "' (square or landscape)"));
      }
    } else if (name == "--bundle") {
      request.bundle = *given;
    } else if (name == "--quality") {
      const std::optional<Quality> quality = frontend::ParseQuality(*given);
      if (!quality.has_value()) {
        return UsageError(
            absl::StrCat("unknown quality '", *given, "' (fast or accurate)"));
      }
      request.quality = *quality;
    } else if (name == "--contact-sheet") {
      if (!absl::EndsWithIgnoreCase(*given, ".png")) {
        return UsageError(absl::StrCat("the contact sheet '", *given,
                                       "' must be a .png file"));
      }
      request.contact_sheet = *given;
    } else if (name == "--frames") {
      if (!ParseCount(*given, &request.max_frames)) {
        return UsageError(absl::StrCat(
            "--frames needs a positive whole number, not '", *given, "'"));
      }
    } else if (name == "--decode-threads" || name == "--encode-threads" ||
               name == "--graph-threads") {
      std::int64_t threads = 0;
      // Compared while still 64 bits wide: 4294967297 narrowed to int first would typically become
      // 1 and pass.
      if (!ParseCount(*given, &threads) || threads > kMaxThreads) {
        return UsageError(absl::StrCat(name, " needs a whole number from 1 to ",
                                       kMaxThreads, ", not '", *given, "'"));
      }
      (name == "--decode-threads"   ? request.decode_threads
       : name == "--encode-threads" ? request.encode_threads
                                    : request.graph_threads) =
          static_cast<int>(threads);
    } else if (name == "--timeout") {
      if (!ParseSeconds(*given, &request.timeout_seconds)) {
        return UsageError(absl::StrCat(
            "--timeout needs a number of seconds above 0, not '", *given, "'"));
      }
    }
  }
  // `velmora live INPUT OUTPUT`: the second word is the output.
  if (arguments[0] == "live" && request.output.empty() &&
      request.inputs.size() == 2) {
    // Runs before the checks below, which count inputs and want an output. "live cam out.mp4"
    // leaves one input and the output out.mp4. If -o was given too, both words stay inputs and the
    // live check refuses them; "segment --live a b" does not get this treatment and is refused
    // there as well.
    request.output = request.inputs.back();
    request.inputs.pop_back();
  }
  if (request.inputs.empty()) return UsageError("no INPUT given");
  if (request.live && request.inputs.size() != 1) {
    return UsageError("live mode takes one INPUT");
  }
  // crf is optional because 0 is a real setting (lossless for libx264), while bitrate can use 0
  // for not given.
  if (request.crf.has_value() && request.bitrate > 0) {
    return UsageError("--crf and --bitrate contradict each other");
  }
  if (request.output.empty()) return UsageError("no OUTPUT given (-o PATH)");
  // These view checks wait for the end of the loop because --view may follow the option it belongs
  // to: "--background b.png --view replace" is valid.
  if (request.view == View::kReplace && request.background.empty()) {
    return UsageError("--view replace needs --background FILE");
  }
  if (request.view != View::kReplace && !request.background.empty()) {
    return UsageError("--background is only used by --view replace");
  }
  if (request.view != View::kBlur && request.blur_strength_given) {
    return UsageError("--blur-strength is only used by --view blur");
  }
  // Checks the effect values as a set, defaults included, and passes on the message of the status
  // as the usage error. The text is copied into a string because message() gives only a view into
  // the status, which ends with this if.
  if (absl::Status controls = frontend::CheckControls(request.controls);
      !controls.ok()) {
    return UsageError(std::string(controls.message()));
  }
  return line;
}

}  // namespace velmora::cli
