// The velmora command run as a program, over a short clip and a few
// pictures that the tests generate: every frame comes out, in order (each
// frame carries its number in a bar of skin-coloured cells, which the
// hand-designed skin-tone network of the test bundle finds), each view gives
// what it says, the model is chosen by the frames' shape, the contact sheet
// is drawn, and every error gives its message, a non-zero status and no
// output file.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator.pb.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "opencv2/videoio.hpp"
#include "tests/platform/temp_dir.h"
#include "tests/tools/command_runner.h"
#include "tflite/testing/skin_tone_model.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// BGR colours of the test frames.
const cv::Vec3b kSkin(150, 172, 224);
// In Distance, blue and skin lie about 212 apart (differences 50, 92 and 184), so the limits of 16
// to 40 used below tell a lit cell from an unlit one with room for blurred edges and lossy coding.
const cv::Vec3b kBlue(200, 80, 40);
// Green lies about 200 from both blue and skin, so a replaced background cannot pass for the old
// one, nor for a lit cell.
const cv::Vec3b kGreen(40, 200, 60);
// Five cells hold the numbers 0 to 31 and fill 5 * 32 = 160 pixels, the whole width of the default
// frame. A sixth cell would reach outside that frame, and OpenCV throws on such a rectangle.
constexpr int kBits = 5;
constexpr int kCellWidth = 32;
// The bar leaves 72 rows below it in a 120-row frame and 64 in the 112-row wide one. LowerPatch
// ends at row 108, so it still fits the wide frame.
constexpr int kBarHeight = 48;

// A frame showing `number` in binary: cell k of the top bar is skin-coloured
// when bit k is set; the rest is blue, with a thin white line in the lower
// part (the blur view must soften it).
cv::Mat NumberedFrame(int number, cv::Size size = cv::Size(160, 120)) {
  // Each call allocates its own matrix, so callers can keep a frame or compare it with one made
  // later from the same number.
  cv::Mat frame(size, CV_8UC3, cv::Scalar(kBlue[0], kBlue[1], kBlue[2]));
  for (int k = 0; k < kBits; ++k) {
    // Bit 0 is the leftmost cell. For 12, binary 01100, cells 2 and 3 are painted, which covers
    // columns 64 to 127.
    if ((number >> k & 1) == 0) continue;
    frame(cv::Rect(k * kCellWidth, 0, kCellWidth, kBarHeight))
        .setTo(cv::Scalar(kSkin[0], kSkin[1], kSkin[2]));
  }
  // In a 160x120 frame the line is column 80, rows 72 to 119. The height must be more than 72, or
  // the rectangle has no rows. The column lies right of LowerPatch, which ends at column 55, so
  // the line does not shift the mean of that patch.
  frame(cv::Rect(size.width / 2, kBarHeight + 24, 1,
                 size.height - kBarHeight - 24))
      .setTo(cv::Scalar(255, 255, 255));
  return frame;
}

// The area must lie inside the frame, because taking a submatrix outside it throws. The fourth
// value of cv::mean is dropped, so alpha has to be read from cv::mean itself.
cv::Vec3d MeanOf(const cv::Mat& frame, cv::Rect area) {
  const cv::Scalar mean = cv::mean(frame(area));
  return {mean[0], mean[1], mean[2]};
}

// Straight-line distance in BGR, from 0 to about 441. The first operand holds doubles, so the
// differences may be negative without wrapping as bytes would.
double Distance(const cv::Vec3d& a, const cv::Vec3b& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) +
                   (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// The middle of cell k of the bar.
cv::Rect CellCentre(int k) {
  // Cell 1 gives columns 42 to 53 and rows 14 to 33. The margin of 10 pixels at the sides and 14
  // above and below keeps soft mask edges and coding errors near a cell's border out of the mean.
  return cv::Rect(k * kCellWidth + 10, 14, kCellWidth - 20, kBarHeight - 28);
}

// A patch of the plain blue lower part, away from the line.
cv::Rect LowerPatch() { return cv::Rect(16, kBarHeight + 30, 40, 30); }

// Reads back the number of an output frame of `view`, and checks what the
// view promises of the rest of the frame.
int ReadNumber(const cv::Mat& out, const std::string& view) {
  // Bits are added as lit cells are found. The function returns a value, so it can use EXPECT_ but
  // not ASSERT_: a broken background is reported and the number still goes back to the caller for
  // its own comparison.
  int number = 0;
  for (int k = 0; k < kBits; ++k) {
    const cv::Vec3d cell = MeanOf(out, CellCentre(k));
    bool set;
    if (view == "mask" || view == "output") {
      set = cell[2] > 128;  // red holds the mask
    } else if (view == "overlay") {
      // The test asks how far the cell has moved from blue, not which colour it has become, so it
      // does not depend on the tint.
      set = Distance(cell, kBlue) > 40;  // tinted where the person is
    } else {
      // This branch serves blur, replace and cutout. A cutout arrives here without its alpha when
      // loaded by ReadFolder, so just its colours are judged, and no background check follows for
      // it.
      set = Distance(cell, kSkin) < 40;  // the person is kept as it was
    }
    // Cell k puts back the bit that NumberedFrame took from it, so lit cells 0, 2 and 4 give 1 + 4
    // + 16 = 21.
    if (set) number |= 1 << k;
  }
  const cv::Vec3d lower = MeanOf(out, LowerPatch());
  // The limits are 64 and 8 instead of exact zeros because frames from H.264, MJPEG and JPEG
  // outputs are read here as well as lossless PNG ones, and a soft mask may leave a little red.
  if (view == "mask" || view == "output") {
    EXPECT_LT(lower[2], 64) << "the background is not part of the mask";
    EXPECT_LT(std::max(lower[0], lower[1]), 8) << "blue and green stay 0";
  } else if (view == "overlay" || view == "blur") {
    EXPECT_LT(Distance(lower, kBlue), 16) << "the background keeps its colour";
  } else if (view == "replace") {
    EXPECT_LT(Distance(lower, kGreen), 16) << "the background is the picture";
  }
  // The line begins at row 72, and rows 78 to 107 of its one column are examined, so the sample
  // starts inside the line and not at its upper end.
  if (view == "blur") {
    // Red: 255 on the line, 40 around it.
    cv::Mat red;
    // The red channel is taken out first because cv::minMaxLoc gives a position, and accepts a
    // mask, for single-channel input. Index 2 is red in BGR order.
    cv::extractChannel(out(cv::Rect(out.cols / 2, kBarHeight + 30, 1, 30)), red,
                       2);
    // Stays 0 until the search fills it. An unblurred line would give 255, far above the limit of
    // 150, while a blurred one mixes with the red value 40 of the blue around it.
    double brightest = 0;
    cv::minMaxLoc(red, nullptr, &brightest);
    EXPECT_LT(brightest, 150) << "the white line of the background is blurred";
  }
  return number;
}

// Loads the pictures of a folder in name order. When names is given, the file names are appended
// in the same order, so names[i] belongs to frames[i]. The vector is not cleared first.
std::vector<cv::Mat> ReadFolder(const std::string& folder,
                                std::vector<std::string>* names = nullptr) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files.push_back(entry.path().string());
  }
  // A directory iterator promises no order, so the paths are sorted. Numbers padded with zeros, as
  // in frame_000001.png, then sort as text in frame order.
  std::sort(files.begin(), files.end());
  std::vector<cv::Mat> frames;
  for (const std::string& file : files) {
    // IMREAD_COLOR turns each file into three 8-bit channels: alpha is dropped and grey is
    // repeated three times. A file that does not decode adds an empty matrix, so the count still
    // matches the files and the later size or content checks meet it.
    frames.push_back(cv::imread(file, cv::IMREAD_COLOR));
    if (names != nullptr) names->push_back(fs::path(file).filename().string());
  }
  return frames;
}

// Counts by decoding to the end instead of asking for the count in the header, which may differ
// from what is stored. A file that does not open gives 0, since the first read fails.
int CountVideoFrames(const std::string& path) {
  cv::VideoCapture capture(path);
  int frames = 0;
  cv::Mat frame;
  while (capture.read(frame)) ++frames;
  return frames;
}

// Everything in `folder`, by name.
std::vector<std::string> Listing(const std::string& folder) {
  // Hidden and temporary names are listed too, so an empty result means that the command left no
  // partial file either. Subfolders appear by name and are not entered.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting lets callers compare the result with a fixed list, or with an earlier listing of the
  // same folder.
  std::sort(names.begin(), names.end());
  return names;
}

// The wire form of a graph configuration written as text.
std::string GraphBytes(const std::string& text) {
  // The bracketed options in the text are protobuf extensions, which parse when their types are
  // linked into this test. A text that does not parse is reported with its contents, and the
  // serialised message is returned all the same.
  kit::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config.SerializeAsString();
}

std::string ReadBytes(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
  // so a caller for whom that matters has to test for it.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so each starts with its own bundle, clip and
// background picture and with an empty outputs folder. The checks that the folder is empty after
// an error depend on that.
class CommandTest : public ::testing::Test {
 protected:
  // The clip carries the numbers 1 to 12, which fit the five cells. Frame index i holds number i +
  // 1, so an unlit bar is not a valid frame of the clip.
  static constexpr int kClipFrames = 12;

  // The steps follow their needs: the folders come before the files written into them. A failing
  // ASSERT_ ends SetUp early, and GoogleTest then does not run the test body.
  void SetUp() override {
    // The library's graph resource over the skin-tone network: the masks
    // follow the skin-coloured cells whichever model the library ships.
    bundle_ = dir_.path() + "/bundle";
    // create_directory makes one level and throws on an error, so a missing parent ends the test
    // here instead of in a later command.
    fs::create_directory(bundle_);
    fs::copy_file(std::string(VELMORA_LIBRARY_BUNDLE) + "/velmora_gpu.binarypb",
                  bundle_ + "/velmora_gpu.binarypb");
    WriteModels(bundle_);

    inputs_ = dir_.path() + "/inputs";
    outputs_ = dir_.path() + "/outputs";
    fs::create_directory(inputs_);
    fs::create_directory(outputs_);
    // FFV1 is lossless, so the cells reach the command with the colours they were painted in. The
    // rate of 10 frames a second is what the video tests later expect as 10/1.
    clip_ = inputs_ + "/clip.avi";
    cv::VideoWriter writer(clip_, cv::VideoWriter::fourcc('F', 'F', 'V', '1'),
                           10, cv::Size(160, 120));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < kClipFrames; ++i) writer.write(NumberedFrame(i + 1));
    // Closes the file so that the AVI is complete before another process opens it.
    writer.release();
    background_ = inputs_ + "/green.png";
    // The picture is 50 wide and 30 high, neither the size nor the shape of the frames. Being one
    // plain colour, it looks the same however it is scaled or cropped to fit.
    ASSERT_TRUE(cv::imwrite(
        background_,
        cv::Mat(30, 50, CV_8UC3, cv::Scalar(kGreen[0], kGreen[1], kGreen[2]))));
  }

  // Writes the two fast models under the names the bundle uses for them. Each stream is a
  // temporary that closes at the end of its statement, so both files are complete when the
  // function returns.
  static void WriteModels(const std::string& folder) {
    std::ofstream(folder + "/velmora.tflite", std::ios::binary)
        << tflite::testing::BuildSkinToneModel(256, 256);
    std::ofstream(folder + "/velmora_landscape.tflite", std::ios::binary)
        << tflite::testing::BuildSkinToneModel(256, 144);
  }

  // Adds nothing to the arguments, so a caller that wants the test bundle names it. The limit is
  // in seconds, and tests that look for hangs pass a smaller one and check timed_out.
  CommandResult Velmora(std::vector<std::string> arguments,
                        double seconds = 120) {
    return RunProgram(VELMORA_COMMAND, arguments, seconds);
  }

  // `velmora segment` with the test bundle.
  CommandResult Segment(std::vector<std::string> arguments) {
    // The command word goes in front and the bundle at the end, in a copy of the caller's list.
    // Tests that need a different bundle call Velmora instead, so that --bundle is not given
    // twice.
    arguments.insert(arguments.begin(), "segment");
    arguments.push_back("--bundle");
    arguments.push_back(bundle_);
    return Velmora(arguments);
  }

  // The root of what a test creates: bundle, inputs, outputs and extra bundles all lie below this
  // folder.
  TempDir dir_;
  // Holds the graph resource and the two fast models but no accurate ones. The test of the
  // accurate tier relies on their absence.
  std::string bundle_;
  std::string inputs_;
  // Empty when a test body starts. A test that has already written here must clear it, or compare
  // listings, before it checks that a failed run left nothing.
  std::string outputs_;
  std::string clip_;
  // A plain green picture. It serves as the replacement background and also as a second input that
  // is a picture, in the case that mixes it with a video.
  std::string background_;
};

TEST_F(CommandTest, EveryViewGivesEveryFrameInOrder) {
  for (const std::string view :
       {"output", "mask", "overlay", "blur", "replace", "cutout"}) {
    SCOPED_TRACE(view);
    // Each view gets a folder of its own that does not exist yet, so the run also shows that the
    // command creates the last folder of the path.
    const std::string folder = outputs_ + "/" + view;
    std::vector<std::string> arguments = {clip_, "-o", folder, "--view", view};
    // The replace view without a background is a usage error, so this one view needs the extra
    // option.
    if (view == "replace") {
      arguments.push_back("--background");
      arguments.push_back(background_);
    }
    const CommandResult run = Segment(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("12 frames in, 12 out, 0 dropped"));
    EXPECT_THAT(run.out, HasSubstr("view " + view));
    EXPECT_EQ(run.err, "") << "nothing on stderr, no progress bar off a "
                              "terminal";
    std::vector<std::string> names;
    const std::vector<cv::Mat> frames = ReadFolder(folder, &names);
    // Fatal, because the loop below indexes the frames up to kClipFrames.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kClipFrames));
    EXPECT_EQ(names.front(), "frame_000001.png");
    std::vector<int> numbers;
    std::vector<int> expected;
    for (int i = 0; i < kClipFrames; ++i) {
      ASSERT_EQ(frames[i].size(), cv::Size(160, 120));
      // Reading the number also checks the background that the view promises, so one call covers
      // both halves of the frame.
      numbers.push_back(ReadNumber(frames[i], view));
      expected.push_back(i + 1);
    }
    // Comparing the whole list shows a swapped, repeated or missing frame together with its
    // neighbours, where one comparison per frame would show a single wrong value.
    EXPECT_THAT(numbers, ElementsAreArray(expected));
  }
}

TEST_F(CommandTest, VideoOutputHoldsEveryFrame) {
  for (const char* name : {"out.mp4", "out.avi"}) {
    SCOPED_TRACE(name);
    const std::string video = outputs_ + "/" + name;
    // At 160x120 the frame is exactly 4:3 (160 * 3 = 120 * 4 = 480). The summary checked below
    // therefore fixes the boundary: equal to 4:3 still counts as not wider and takes the square
    // model.
    const CommandResult run =
        Segment({clip_, "-o", video, "--view", "overlay"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("wrote " + video));
    EXPECT_THAT(run.out, HasSubstr("model square (160x120 is not wider than "
                                   "4:3)"));
    EXPECT_EQ(CountVideoFrames(video), kClipFrames);
  }
  // Nothing else was left beside the outputs.
  EXPECT_THAT(Listing(outputs_), ElementsAreArray({"out.avi", "out.mp4"}));
}

TEST_F(CommandTest, PicturesKeepTheirNamesAndOrder) {
  // The numbers 5, 17 and 9 belong to b, c and a, so the order given differs from the name order.
  // Output names paired with the wrong pictures would show up as swapped numbers.
  const int numbers[] = {5, 17, 9};
  const char* names[] = {"b.png", "c.png", "a.jpg"};
  std::vector<std::string> paths;
  fs::create_directory(inputs_ + "/pictures");
  for (int i = 0; i < 3; ++i) {
    paths.push_back(inputs_ + "/pictures/" + names[i]);
    ASSERT_TRUE(cv::imwrite(paths.back(), NumberedFrame(numbers[i])));
  }
  // Named one by one, in the order given.
  std::vector<std::string> arguments = paths;
  // The options are added after the three inputs, whose order must stay that of paths.
  arguments.insert(arguments.end(),
                   {"-o", outputs_ + "/named", "--view", "mask"});
  CommandResult run = Segment(arguments);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("3 frames in, 3 out, 0 dropped"));
  std::vector<std::string> written;
  std::vector<cv::Mat> frames = ReadFolder(outputs_ + "/named", &written);
  // The input a.jpg comes out as a.png: the stem is kept and the extension becomes that of the
  // output format.
  EXPECT_THAT(written, ElementsAreArray({"a.png", "b.png", "c.png"}));
  ASSERT_EQ(frames.size(), 3u);
  // ReadFolder sorts by name, so the frames arrive as a, b, c and must read 9, 5, 17, not the 5,
  // 17, 9 of the order given.
  EXPECT_EQ(ReadNumber(frames[0], "mask"), 9);
  EXPECT_EQ(ReadNumber(frames[1], "mask"), 5);
  EXPECT_EQ(ReadNumber(frames[2], "mask"), 17);

  // A folder, in name order, into a video.
  run = Segment({inputs_ + "/pictures", "-o", outputs_ + "/pictures.mkv"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("3 frames in, 3 out, 0 dropped"));
  // The folder holds two PNG files and one JPEG, and each must become one frame of the video.
  EXPECT_EQ(CountVideoFrames(outputs_ + "/pictures.mkv"), 3);
}

TEST_F(CommandTest, ModelFollowsTheFrameShapeUnlessChosen) {
  const std::string wide = inputs_ + "/wide.png";
  // The picture is 2:1 (224 * 3 = 672 against 112 * 4 = 448), well on the wide side of 4:3. The
  // bar fills its first 160 columns, and 21, binary 10101, lights cells 0, 2 and 4.
  ASSERT_TRUE(cv::imwrite(wide, NumberedFrame(21, cv::Size(224, 112))));
  // Each case adds options to the same command and names the reason the summary must give for its
  // model: the shape of the frame, or the option.
  struct Case {
    std::vector<std::string> extra;
    const char* summary;
  } cases[] = {
      {{}, "model landscape (224x112 is wider than 4:3)"},
      {{"--model", "square"}, "model square (--model)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {wide, "-o", outputs_ + "/wide",
                                          "--view", "mask"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const CommandResult run = Segment(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.summary));
    const std::vector<cv::Mat> frames = ReadFolder(outputs_ + "/wide");
    ASSERT_EQ(frames.size(), 1u);
    // The number must read back with either model, so a wide frame run through the square one
    // keeps its mask in the right place.
    EXPECT_EQ(ReadNumber(frames[0], "mask"), 21);
  }
}

TEST_F(CommandTest, PicturesOfMixedShapesEachGetTheirOwnModel) {
  // Name order: a tall picture first, so its model runs first and the wide
  // one in the middle waits for the second run.
  const std::string folder = inputs_ + "/mixed";
  fs::create_directory(folder);
  // The shapes are 4:5, 2:1 and 4:3, which gives two square pictures with a landscape one between
  // them. The numbers differ, so a result that lands under another picture's name is noticed.
  const struct {
    const char* name;
    int number;
    cv::Size size;
  } pictures[] = {{"a.png", 3, cv::Size(160, 200)},
                  {"b.png", 12, cv::Size(224, 112)},
                  {"c.png", 26, cv::Size(160, 120)}};
  for (const auto& p : pictures) {
    ASSERT_TRUE(
        cv::imwrite(folder + "/" + p.name, NumberedFrame(p.number, p.size)));
  }
  // The first case lets each picture choose, and the second forces one model on all three. Both
  // must write the same names, sizes and numbers.
  struct Case {
    std::vector<std::string> extra;
    const char* summary;
  } cases[] = {
      {{},
       "model per picture: 2 square, 1 landscape (landscape for pictures "
       "wider than 4:3)"},
      {{"--model", "landscape"}, "model landscape (--model)"},
  };
  for (const Case& c : cases) {
    // The number of extra words tells the folders apart: mixed0 for the case without options and
    // mixed2 for the one with --model landscape.
    const std::string out =
        outputs_ + "/mixed" + std::to_string(c.extra.size());
    std::vector<std::string> arguments = {folder, "-o", out, "--view", "mask"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const CommandResult run = Segment(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("3 frames in, 3 out, 0 dropped"));
    EXPECT_THAT(run.out, HasSubstr(c.summary));
    std::vector<std::string> written;
    const std::vector<cv::Mat> frames = ReadFolder(out, &written);
    EXPECT_THAT(written, ElementsAreArray({"a.png", "b.png", "c.png"}));
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // ReadFolder's name order is also the order of the table, so index i means the same picture
      // in both. Each output must keep its own input's size, although the pictures went through
      // different models.
      EXPECT_EQ(frames[i].size(), pictures[i].size) << pictures[i].name;
      EXPECT_EQ(ReadNumber(frames[i], "mask"), pictures[i].number)
          << pictures[i].name;
    }
  }
}

TEST_F(CommandTest, ContactSheetShowsInputMaskAndOutput) {
  // The sheet is asked for beside a normal video output, and the summary must name both files.
  const std::string sheet = outputs_ + "/sheet.png";
  const CommandResult run =
      Segment({clip_, "-o", outputs_ + "/blur.mp4", "--view", "blur",
               "--contact-sheet", sheet});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("and " + sheet));
  const cv::Mat picture = cv::imread(sheet, cv::IMREAD_COLOR);
  ASSERT_FALSE(picture.empty());
  // Three columns of 320-pixel cells; four rows of 240-pixel cells (the
  // frames are 4:3) under a title.
  EXPECT_EQ(picture.cols, 3 * 320 + 4 * 8);
  // The width is 3 * 320 + 4 * 8 = 992. Each row takes 24 + 240 + 8 = 272 pixels, so the height is
  // 36 + 4 * 272 + 8 = 1132.
  EXPECT_EQ(picture.rows, 36 + 4 * (24 + 240 + 8) + 8);
  // The last row is the last frame (12 = cells 2 and 3): its input cell
  // shows skin there, and its mask cell is white there and black elsewhere.
  const int top = 36 + 3 * (24 + 240 + 8) + 24;
  // CellCentre gives frame coordinates, which the helper below multiplies by this before adding
  // the cell's place in the sheet.
  const double scale = 2.0;  // 160x120 frames drawn 320x240
  // Column 0 is the input and column 1 the mask. For column 0 and cell 2 the area starts at x = 8
  // + 74 * 2 = 156 and y = 876 + 14 * 2 = 904, and measures 24 by 40 pixels.
  auto cell = [&](int column, int k) {
    const cv::Rect c = CellCentre(k);
    return MeanOf(picture,
                  cv::Rect(8 + column * (320 + 8) + int(c.x * scale),
                           top + int(c.y * scale), int(c.width * scale),
                           int(c.height * scale)));
  };
  EXPECT_LT(Distance(cell(0, 2), kSkin), 20);
  EXPECT_LT(Distance(cell(0, 0), kBlue), 20);
  // Channel 0 is blue. The mask view keeps it at 0, but the sheet draws the mask in white, so it
  // must be high where the cell is lit.
  EXPECT_GT(cell(1, 3)[0], 200);
  EXPECT_LT(cell(1, 1)[0], 40);
}

TEST_F(CommandTest, HelpAndVersion) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"segment", "--help"}}) {
    // Help needs neither input nor output, also after the word segment. It goes to standard output
    // with status 0, while usage errors go to standard error with status 2.
    const CommandResult run = Velmora(arguments);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_THAT(run.out,
                HasSubstr("Usage: velmora segment INPUT... -o OUTPUT"));
    EXPECT_THAT(run.out, HasSubstr("--view VIEW"));
    EXPECT_EQ(run.err, "");
  }
  const CommandResult run = Velmora({"--version"});
  EXPECT_EQ(run.exit_status, 0);
  // MatchesRegex must match the whole text, so nothing may stand before or after the version line.
  EXPECT_THAT(run.out,
              ::testing::MatchesRegex("velmora [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

TEST_F(CommandTest, ErrorsNameTheFileAndLeaveNoOutput) {
  const std::string text = inputs_ + "/notes.avi";
  // The name promises a video while the content is plain text, so the run gets past the choice by
  // extension and fails when decoding. The picture below does the same for PNG.
  std::ofstream(text) << "not a video";
  const std::string bad_picture = inputs_ + "/bad.png";
  std::ofstream(bad_picture) << "not a picture";
  // An ordinary file that one case uses as if it were the folder of its output.
  const std::string a_file = inputs_ + "/plain_file";
  std::ofstream(a_file) << "x";

  // Status 2 stands for a command line that is wrong in itself, and status 1 for a request that
  // fails on the files or folders it names.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
    int status;
  };
  // Most cases aim at this one path, and no run here may create it, so one case cannot disturb the
  // next.
  const std::string out = outputs_ + "/out.mp4";
  // The argument lists are complete, including the command word, so that the case without a
  // command can be an empty list. The negative threshold is written as one word with its option,
  // as --threshold=-0.2.
  const Case cases[] = {
      {"missing input",
       {"segment", inputs_ + "/nothing.avi", "-o", out},
       "nothing.avi: No such file or directory",
       1},
      {"input that is no video",
       {"segment", text, "-o", out},
       "notes.avi: cannot be decoded as a video",
       1},
      {"picture that does not decode",
       {"segment", bad_picture, "-o", out},
       "bad.png: cannot be decoded as a picture",
       1},
      {"unknown output extension",
       {"segment", clip_, "-o", outputs_ + "/out.xyz"},
       "unknown output extension '.xyz'",
       2},
      {"output inside a file",
       {"segment", clip_, "-o", a_file + "/out.mp4"},
       "is not a folder",
       1},
      {"output folder in a missing folder",
       {"segment", clip_, "-o", outputs_ + "/missing/frames"},
       "does not exist",
       1},
      {"background that does not decode",
       {"segment", clip_, "-o", out, "--view", "replace", "--background",
        bad_picture},
       "bad.png: cannot be decoded as a picture",
       1},
      {"missing bundle",
       {"segment", clip_, "-o", out, "--bundle", dir_.path() + "/none"},
       "no such folder",
       1},
      {"no command", {}, "no command given", 2},
      {"unknown view",
       {"segment", clip_, "-o", out, "--view", "sepia"},
       "unknown view 'sepia'",
       2},
      {"replace without picture",
       {"segment", clip_, "-o", out, "--view", "replace"},
       "--view replace needs --background FILE",
       2},
      {"video among pictures",
       {"segment", clip_, background_, "-o", out},
       "a video is segmented on its own",
       2},
      {"no output", {"segment", clip_}, "no OUTPUT given", 2},
      {"bad frame count",
       {"segment", clip_, "-o", out, "--frames", "0"},
       "--frames needs a positive whole number",
       2},
      {"thread count of 0",
       {"segment", clip_, "-o", out, "--graph-threads", "0"},
       "--graph-threads needs a whole number from 1 to 256, not '0'",
       2},
      {"smoothing above 1",
       {"segment", clip_, "-o", out, "--smoothing", "1.5"},
       "smoothing must lie in 0..1, not 1.5",
       2},
      {"smoothing not a number",
       {"segment", clip_, "-o", out, "--smoothing", "strong"},
       "--smoothing needs a number from 0 to 1, not 'strong'",
       2},
      {"refine neither on nor off",
       {"segment", clip_, "-o", out, "--refine", "maybe"},
       "--refine is on or off, not 'maybe'",
       2},
      {"refine radius 0",
       {"segment", clip_, "-o", out, "--refine-radius", "0"},
       "refine radius must lie in 1..64, not 0",
       2},
      {"threshold below 0",
       {"segment", clip_, "-o", out, "--threshold=-0.2"},
       "threshold must lie in 0..1, not -0.2",
       2},
      {"softness above 1",
       {"segment", clip_, "-o", out, "--softness", "3"},
       "softness must lie in 0..1, not 3",
       2},
      {"feather too far",
       {"segment", clip_, "-o", out, "--feather", "101"},
       "feather must lie in -100..100, not 101",
       2},
      {"feather not whole",
       {"segment", clip_, "-o", out, "--feather", "1.5"},
       "--feather needs a whole number of pixels, not '1.5'",
       2},
      {"blur strength without the blur view",
       {"segment", clip_, "-o", out, "--blur-strength", "5"},
       "--blur-strength is only used by --view blur",
       2},
      {"blur strength too strong",
       {"segment", clip_, "-o", out, "--view", "blur", "--blur-strength",
        "2000"},
       "blur strength must lie in 0..1024, not 2000",
       2},
      {"unknown quality",
       {"segment", clip_, "-o", out, "--quality", "best"},
       "unknown quality 'best' (fast or accurate)",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult run = Velmora(c.arguments);
    // Standard error is printed when the status differs, since a wrong status usually comes with a
    // message from another check.
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.out, "");
    // Checked after each case and not once at the end, so a leftover file is reported under the
    // name of the case that made it.
    EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
  }
}

// The accurate tier reads its own model files from the bundle: a bundle
// that holds only the accurate files (copies of the skin-tone network under
// those names) segments every frame with --quality accurate, and the fast
// tier then has no model; a bundle without them ends with a one-line error
// naming the missing file, for each model shape.
TEST_F(CommandTest, AccurateQualityReadsTheAccurateModelFiles) {
  // This bundle gets the graph and the two networks under the accurate names alone. The networks
  // are the same as the fast ones, so a run that succeeds shows which file names were opened, not
  // a difference in quality.
  const std::string accurate = dir_.path() + "/accurate";
  fs::create_directory(accurate);
  fs::copy_file(bundle_ + "/velmora_gpu.binarypb",
                accurate + "/velmora_gpu.binarypb");
  fs::copy_file(bundle_ + "/velmora.tflite",
                accurate + "/velmora_accurate.tflite");
  fs::copy_file(bundle_ + "/velmora_landscape.tflite",
                accurate + "/velmora_accurate_landscape.tflite");
  // The clip is 4:3 and would choose the square model by itself, so --model is needed for the
  // landscape file to be read at all.
  for (const std::string model : {"square", "landscape"}) {
    SCOPED_TRACE(model);
    const std::string folder = outputs_ + "/accurate_" + model;
    const CommandResult run =
        Velmora({"segment", clip_, "-o", folder, "--view", "mask", "--quality",
                 "accurate", "--model", model, "--bundle", accurate});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("quality accurate"));
    const std::vector<cv::Mat> frames = ReadFolder(folder, nullptr);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kClipFrames));
    for (int i = 0; i < kClipFrames; ++i) {
      EXPECT_EQ(ReadNumber(frames[i], "mask"), i + 1) << "frame " << i;
    }
  }
  // The same bundle with the fast tier. The clip chooses the square model, so velmora.tflite is
  // the name the error must give. The command must not fall back to the accurate file beside it.
  const CommandResult fast =
      Velmora({"segment", clip_, "-o", outputs_ + "/fast", "--bundle", accurate,
               "--quality", "fast"});
  EXPECT_EQ(fast.exit_status, 1);
  EXPECT_THAT(fast.err, HasSubstr("velmora.tflite: not found"));

  // The two successful runs left folders here. They are removed because the checks below expect an
  // empty listing.
  fs::remove_all(outputs_);
  fs::create_directory(outputs_);
  for (const auto& [model, file] :
       {std::pair<std::string, std::string>{"square",
                                            "velmora_accurate.tflite"},
        {"landscape", "velmora_accurate_landscape.tflite"}}) {
    SCOPED_TRACE(model);
    // Segment passes bundle_, which holds just the fast files, so each shape must fail on its own
    // accurate name.
    const CommandResult run =
        Segment({clip_, "-o", outputs_ + "/out.mp4", "--quality", "accurate",
                 "--model", model});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.err, HasSubstr("model " + file +
                                   ": not found in the "
                                   "bundle " +
                                   bundle_));
    // One newline in the whole text means that the error is a single line, without log output from
    // the libraries around it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
  }
}

// The mask controls on frames whose answer is known: every frame still
// comes out, in order; softness 0 cuts the mask to 0 or 255; feathering
// outwards reaches below the bar of lit cells, inwards it shrinks each lit
// cell's mask from its sides.
TEST_F(CommandTest, MaskControlsShapeEveryFrame) {
  // The name is both the label in failure messages and the key under which the masks are kept for
  // the checks after the loop, so it must be unique.
  struct Case {
    std::vector<std::string> controls;
    const char* name;
  } cases[] = {
      {{"--smoothing", "0", "--softness", "0"}, "hard"},
      {{"--smoothing", "1", "--refine", "on", "--refine-radius", "4"},
       "smoothed and refined"},
      {{"--feather", "12", "--threshold", "0.4"}, "outwards"},
      {{"--feather=-6", "--softness", "0.2"}, "inwards"},
  };
  // Keeps the frames of each case, because later checks compare other views with the hard masks
  // and look at single pixels of the feathered ones.
  std::map<std::string, std::vector<cv::Mat>> masks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case is stored at the end of its turn, so the size of the map is the index of the current
    // case and the folders are named 0 to 3.
    const std::string folder = outputs_ + "/" + std::to_string(masks.size());
    std::vector<std::string> arguments = {clip_, "-o", folder, "--view",
                                          "mask"};
    arguments.insert(arguments.end(), c.controls.begin(), c.controls.end());
    const CommandResult run = Segment(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<cv::Mat> frames = ReadFolder(folder, nullptr);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kClipFrames));
    for (int i = 0; i < kClipFrames; ++i) {
      // Growing the mask by 12 pixels goes past the 10-pixel side margin of CellCentre, so an
      // unlit cell beside a lit one is partly covered. That case is checked at one pixel below the
      // bar instead.
      if (std::string(c.name) != "outwards") {
        EXPECT_EQ(ReadNumber(frames[i], "mask"), i + 1) << "frame " << i;
      }
    }
    masks[c.name] = frames;
  }
  // The matte view: the same mask, in grey.
  const std::string matte_folder = outputs_ + "/matte";
  // Uses the same controls as the hard case, without which the two masks could not be compared
  // pixel by pixel.
  const CommandResult matte =
      Segment({clip_, "-o", matte_folder, "--view", "matte", "--smoothing", "0",
               "--softness", "0"});
  ASSERT_EQ(matte.exit_status, 0) << matte.err;
  const std::vector<cv::Mat> mattes = ReadFolder(matte_folder, nullptr);
  ASSERT_EQ(mattes.size(), static_cast<std::size_t>(kClipFrames));
  for (int i = 0; i < kClipFrames; ++i) {
    std::vector<cv::Mat> channels;
    // ReadFolder loads grey as three channels, so comparing each of them with the mask also shows
    // that the matte has no tint.
    cv::split(mattes[i], channels);
    cv::Mat hard_red;
    cv::extractChannel(masks["hard"][i], hard_red, 2);
    for (const cv::Mat& channel : channels) {
      // The comparison gives a matrix that is non-zero where the two differ, so a count of 0 means
      // equality at every pixel. Both files are PNG, which loses nothing, so no tolerance is
      // needed.
      EXPECT_EQ(cv::countNonZero(channel != hard_red), 0) << "frame " << i;
    }
  }
  // The cut-out view: the frame's own colours, the same mask as alpha.
  const std::string cutout_folder = outputs_ + "/cutout";
  // Again with the controls of the hard case, so that the alpha channel can be held against the
  // same masks.
  const CommandResult cutout =
      Segment({clip_, "-o", cutout_folder, "--view", "cutout", "--smoothing",
               "0", "--softness", "0"});
  ASSERT_EQ(cutout.exit_status, 0) << cutout.err;
  // The files are listed here instead of through ReadFolder, which loads three channels and would
  // drop the alpha under test.
  std::vector<std::string> cutout_files;
  for (const auto& entry : fs::directory_iterator(cutout_folder)) {
    cutout_files.push_back(entry.path().string());
  }
  std::sort(cutout_files.begin(), cutout_files.end());
  ASSERT_EQ(cutout_files.size(), static_cast<std::size_t>(kClipFrames));
  for (int i = 0; i < kClipFrames; ++i) {
    // IMREAD_UNCHANGED keeps the fourth channel. The type is asserted next, because extracting
    // channel 3 from a picture with three channels would throw.
    const cv::Mat picture = cv::imread(cutout_files[i], cv::IMREAD_UNCHANGED);
    ASSERT_EQ(picture.type(), CV_8UC4) << "frame " << i;
    cv::Mat alpha, colour, hard_red, input;
    cv::extractChannel(picture, alpha, 3);
    cv::extractChannel(masks["hard"][i], hard_red, 2);
    EXPECT_EQ(cv::countNonZero(alpha != hard_red), 0) << "frame " << i;
    cv::cvtColor(picture, colour, cv::COLOR_BGRA2BGR);
    // The expected frame is painted anew from its number. The clip and the PNG are both lossless,
    // so the difference must be exactly 0, also where the alpha makes a pixel transparent.
    cv::absdiff(colour, NumberedFrame(i + 1), input);
    // countNonZero takes one channel, so the three-channel difference is viewed as a single
    // channel three times as wide, 480 by 120, without copying.
    EXPECT_EQ(cv::countNonZero(input.reshape(1)), 0)
        << "frame " << i << ": every pixel keeps its colour";
  }
  // One picture in, one PNG with alpha out; a JPEG or a video cannot hold
  // alpha, which is a usage error that leaves nothing behind.
  const std::string picture = inputs_ + "/one.png";
  // The number 5 lights cells 0 and 2 and leaves cell 1 dark between them, which gives the alpha
  // checks a lit and an unlit cell side by side.
  ASSERT_TRUE(cv::imwrite(picture, NumberedFrame(5)));
  const CommandResult one = Segment(
      {picture, "-o", outputs_ + "/one_cutout.png", "--view", "cutout"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  const cv::Mat one_cutout =
      cv::imread(outputs_ + "/one_cutout.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(one_cutout.type(), CV_8UC4);
  // Index 3 of the mean is alpha. Soft edges are allowed here, since this run uses the default
  // controls, hence limits of 200 and 50 instead of 255 and 0.
  EXPECT_GT(cv::mean(one_cutout(CellCentre(0)))[3], 200) << "lit cell 0";
  EXPECT_LT(cv::mean(one_cutout(CellCentre(1)))[3], 50) << "dark cell 1";
  EXPECT_LT(cv::mean(one_cutout(LowerPatch()))[3], 50) << "the background";
  for (const auto& [input, output] : {std::pair{picture, "/cut.jpg"},
                                      {clip_, "/cut.mp4"},
                                      {clip_, "/cut.mkv"}}) {
    SCOPED_TRACE(output);
    // The folder already holds the results of the earlier runs, so the listing is compared before
    // and after instead of being expected empty.
    const std::vector<std::string> before = Listing(outputs_);
    const CommandResult refused =
        Segment({input, "-o", outputs_ + output, "--view", "cutout"});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_THAT(refused.err, HasSubstr("keeps no alpha"));
    EXPECT_EQ(Listing(outputs_), before);
  }

  // Frame 1 (number 2) lights cell 1 only.
  cv::Mat red;
  cv::extractChannel(masks["hard"][1], red, 2);
  // Counts the pixels strictly between 0 and 255. With softness 0 there must be none, not even
  // along the edges of the lit cell.
  EXPECT_EQ(cv::countNonZero((red > 0) & (red < 255)), 0);
  cv::extractChannel(masks["outwards"][1], red, 2);
  // The arguments are row, then column: row 52 lies 4 pixels below the bar, and column 48 is the
  // middle of cell 1. Without feathering this pixel is background.
  EXPECT_GT(red.at<std::uint8_t>(kBarHeight + 4, kCellWidth + 16), 100)
      << "the mask grows below the lit cell";
  cv::extractChannel(masks["inwards"][1], red, 2);
  // Column 33 is the second column of cell 1, so shrinking by 6 pixels must leave it outside the
  // mask. Column 48, checked next, lies 16 pixels inside and must keep its full value.
  EXPECT_LT(red.at<std::uint8_t>(kBarHeight / 2, kCellWidth + 1), 64)
      << "the lit cell's mask shrinks from its side";
  EXPECT_GT(red.at<std::uint8_t>(kBarHeight / 2, kCellWidth + 16), 200);
}

// A video as the background: the person over its frames, one video frame
// per input frame, from its start again at its end.
TEST_F(CommandTest, ReplaceOverAVideoLoopsTheVideo) {
  const std::string video = inputs_ + "/background.avi";
  {
    // The block around the writer ends its life, and so closes the file, before the command opens
    // the video.
    cv::VideoWriter writer(video, cv::VideoWriter::fourcc('F', 'F', 'V', '1'),
                           10, cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    // Three green frames and two red ones make a period of 5. The clip has 12 frames, so the
    // background plays twice in full and begins a third time, which tests the restart twice.
    for (int i = 0; i < 5; ++i) {
      writer.write(cv::Mat(48, 64, CV_8UC3,
                           i < 3 ? cv::Scalar(kGreen[0], kGreen[1], kGreen[2])
                                 : cv::Scalar(30, 30, 220)));
    }
  }
  const std::string folder = outputs_ + "/replaced";
  const CommandResult run = Segment(
      {clip_, "-o", folder, "--view", "replace", "--background", video});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<cv::Mat> frames = ReadFolder(folder, nullptr);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kClipFrames));
  for (int i = 0; i < kClipFrames; ++i) {
    SCOPED_TRACE(i);
    const cv::Vec3d lower = MeanOf(frames[i], LowerPatch());
    // Expects green for frames 0 to 2, 5 to 7, 10 and 11, and red for 3, 4, 8 and 9. A background
    // held at its last frame, or restarted one frame late, would fail from frame 5 on.
    const bool green = i % 5 < 3;
    EXPECT_LT(Distance(lower, green ? kGreen : cv::Vec3b(30, 30, 220)), 20);
    // The person (the lit cells) is kept.
    int number = 0;
    // The number is read here and not by ReadNumber, whose check for the replace view expects a
    // green background in each frame. The red used here lies about 186 from skin, so it does not
    // pass for a lit cell.
    for (int k = 0; k < kBits; ++k) {
      if (Distance(MeanOf(frames[i], CellCentre(k)), kSkin) < 40) {
        number |= 1 << k;
      }
    }
    EXPECT_EQ(number, i + 1);
  }
  // The .mp4 name sends the background to the video reader, so the expected message speaks of a
  // video and not of a picture.
  const std::string broken = inputs_ + "/broken.mp4";
  std::ofstream(broken) << "no video";
  const CommandResult bad = Segment({clip_, "-o", outputs_ + "/none", "--view",
                                     "replace", "--background", broken});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_THAT(bad.err, HasSubstr("broken.mp4: cannot be read as a video"));
}

// Bundles that break the run in the ways a user's own bundle can: each ends
// with its message, status 1 and no output, and none hangs.
TEST_F(CommandTest, BrokenBundlesEndWithAnErrorInsteadOfHanging) {
  // Writes the graph bytes as they are given, even when empty, and adds the models on request.
  // Each name must be new within the test, since it becomes the folder.
  auto make_bundle = [&](const std::string& name, const std::string& graph,
                         bool models) {
    const std::string folder = dir_.path() + "/" + name;
    fs::create_directory(folder);
    std::ofstream(folder + "/velmora_gpu.binarypb", std::ios::binary) << graph;
    if (models) WriteModels(folder);
    return folder;
  };
  const std::string library_graph =
      ReadBytes(bundle_ + "/velmora_gpu.binarypb");
  // ReadBytes gives an empty string for a file it cannot open, and an empty graph is a case of its
  // own further down. Without this check the other cases could fail for the wrong reason.
  ASSERT_FALSE(library_graph.empty());

  const std::string no_models = make_bundle("no_models", library_graph, false);
  const std::string damaged_model =
      make_bundle("damaged_model", library_graph, false);
  // Just the square model is written, as text. The 160x120 clip chooses that one, so the run gets
  // as far as reading the damaged file.
  std::ofstream(damaged_model + "/velmora.tflite") << "this is no model file";
  struct Case {
    const char* name;
    std::string bundle;
    std::vector<std::string> extra;
    const char* message;
  };
  // The graph picks the landscape model itself, which the bundle lacks: the
  // command cannot check it beforehand, and the run fails when the model
  // stage opens.
  const std::string own_selection = make_bundle("own_selection", GraphBytes(R"(
    input_stream: "input_video"
    node {
      calculator: "ConstantSidePacketCalculator"
      output_side_packet: "PACKET:landscape"
      options { [kit.ConstantSidePacketCalculatorOptions.ext] {
        packet { int_value: 1 } } }
    }
    node {
      calculator: "VelmoraGpu"
      input_stream: "IMAGE:input_video"
      input_side_packet: "MODEL_SELECTION:landscape"
      output_stream: "SEGMENTATION_MASK:output_video"
    })"),
                                                false);
  // The model that the clip's shape calls for is present, so the lack of the landscape one comes
  // to light when the graph's own selection is followed.
  std::ofstream(own_selection + "/velmora.tflite", std::ios::binary)
      << tflite::testing::BuildSkinToneModel(256, 256);
  // A stage that fails when it opens, after the start.
  const std::string failing_stage = make_bundle("failing_stage", GraphBytes(R"(
    input_stream: "input_video"
    node {
      calculator: "ConstantSidePacketCalculator"
      output_side_packet: "PACKET:path"
      options { [kit.ConstantSidePacketCalculatorOptions.ext] {
        packet { string_value: "/nonexistent/picture.png" } } }
    }
    node {
      calculator: "LocalFileContentsCalculator"
      input_side_packet: "FILE_PATH:path"
      output_side_packet: "CONTENTS:bytes"
    }
    node {
      calculator: "DecodeImageCalculator"
      input_side_packet: "CONTENTS:bytes"
      output_side_packet: "IMAGE:picture"
    }
    node {
      calculator: "MaskedBlendCalculator"
      input_stream: "IMAGE_GPU:input_video"
      input_stream: "MASK_GPU:input_video"
      input_side_packet: "BACKGROUND:picture"
      output_stream: "IMAGE_GPU:output_video"
    })"),
                                                false);
  // A stage that drops frames, against the one-output rule: the graph
  // stays healthy but stops delivering.
  const std::string dropping_stage =
      make_bundle("dropping_stage", GraphBytes(R"(
    input_stream: "input_video"
    input_stream: "never"
    node {
      calculator: "FlowLimiterCalculator"
      input_stream: "input_video"
      input_stream: "FINISHED:never"
      output_stream: "output_video"
    })"),
                  false);
  // The failing and the dropping bundle hold no model files, yet must get as far as a running
  // pipeline, as their graphs have no model stage. The dropping case shortens --timeout to 1
  // second so that the command itself gives up long before the runner's limit.
  const Case cases[] = {
      {"model missing",
       no_models,
       {},
       "model velmora.tflite: not found in the "
       "bundle"},
      {"model missing, found out while running",
       own_selection,
       {},
       "the pipeline stopped while running: "},
      {"stage failing after the start",
       failing_stage,
       {},
       "the pipeline stopped while running: Calculator::Open() for node"},
      {"stage dropping frames",
       dropping_stage,
       {"--timeout", "1"},
       "the pipeline delivered nothing for 1 s with 2 frame(s) in flight; it "
       "stopped delivering: a graph resource must put exactly one frame on "
       "\"output_video\""},
      {"model damaged", damaged_model, {}, "damaged_model/velmora.tflite: "},
      {"graph resource that does not start",
       make_bundle("empty_graph", "", true),
       {},
       "did not start: Failed to start graph:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments go through Velmora and not Segment, because each case brings its own bundle.
    std::vector<std::string> arguments = {
        "segment", clip_, "-o", outputs_ + "/out.mp4", "--bundle", c.bundle};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    // Allows 60 seconds. A run that hangs is stopped by the runner and shows as timed_out, which
    // keeps it apart from a run that ended with an error by itself.
    const CommandResult run = Velmora(arguments, 60);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
  }

  // Interrupted while the pipeline has stopped delivering: status 130, no
  // output, and the folder left clean.
  const CommandResult run =
      RunProgram(VELMORA_COMMAND,
                 {"segment", clip_, "-o", outputs_ + "/frames", "--bundle",
                  dropping_stage, "--timeout", "60"},
                 60, /*interrupt_after=*/1.0);
  // The interrupt comes after 1 second while --timeout is 60, so the end of the run is due to the
  // signal and not to the command's own limit.
  EXPECT_FALSE(run.timed_out);
  // 130 is the shell's convention for an interrupted program, 128 plus the number 2 of SIGINT.
  EXPECT_EQ(run.exit_status, 130) << run.err;
  EXPECT_THAT(run.err, HasSubstr("velmora: interrupted"));
  EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
}

// What is not a regular file where the command reads one (the bundle's
// model files and graph resource, the replace view's background) is refused
// at once with a message saying what it is; a FIFO without a writer would
// block a plain open for ever.
TEST_F(CommandTest, WhatIsNotARegularFileIsRefusedAtOnce) {
  // A bundle whose `files` are FIFOs (or directories).
  auto bundle_with = [&](const std::string& name,
                         const std::vector<std::string>& files, bool fifo) {
    // Starts from a complete bundle and then swaps out the listed files, so the swapped file is
    // the one thing that can stop the run.
    const std::string folder = dir_.path() + "/" + name;
    fs::create_directory(folder);
    fs::copy_file(bundle_ + "/velmora_gpu.binarypb",
                  folder + "/velmora_gpu.binarypb");
    WriteModels(folder);
    for (const std::string& file : files) {
      const std::string path = folder + "/" + file;
      // The regular file has to go first: mkfifo fails when the path exists, and the new folder
      // could not take the place of a file.
      fs::remove(path);
      if (fifo) {
        // The lambda returns the folder name, so a failure here is reported by EXPECT_ and does
        // not stop the test.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_directory(path);
      }
    }
    return folder;
  };
  // Both models are swapped, and the expected text begins at the extension, so the case holds
  // whichever of the two the command looks at first.
  const std::vector<std::string> models = {"velmora.tflite",
                                           "velmora_landscape.tflite"};
  // The extensions differ on purpose: one FIFO is taken as a picture and the other as a video, so
  // both ways of reading a background are covered.
  const std::string fifo_picture = inputs_ + "/fifo.png";
  const std::string fifo_video = inputs_ + "/fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo_picture.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_video.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string bundle;
    // When empty, the run keeps the default view and tests the bundle. Otherwise the bundle is the
    // working one and the background is under test.
    std::string background;  // with --view replace
    std::string message;
  };
  // The bundles are built while this table is filled, before the first command runs. The last
  // background, /dev/zero, opens at once but has no end, so trying to read it whole would not
  // finish.
  const Case cases[] = {
      {"FIFO model", bundle_with("fifo_model", models, true), "",
       ".tflite' is a FIFO, not a regular file"},
      {"directory model", bundle_with("directory_model", models, false), "",
       ".tflite' is a directory, not a regular file"},
      {"FIFO graph resource",
       bundle_with("fifo_graph", {"velmora_gpu.binarypb"}, true), "",
       "graph resource '" + dir_.path() +
           "/fifo_graph/velmora_gpu.binarypb' is a FIFO, not a regular file"},
      {"FIFO picture background", bundle_, fifo_picture,
       "background '" + fifo_picture + "' is a FIFO, not a regular file"},
      {"FIFO video background", bundle_, fifo_video,
       "background '" + fifo_video + "' is a FIFO, not a regular file"},
      {"directory background", bundle_, inputs_,
       "background '" + inputs_ + "' is a directory, not a regular file"},
      {"device background", bundle_, "/dev/zero",
       "background '/dev/zero' is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {
        "segment", clip_, "-o", outputs_ + "/out.mp4", "--bundle", c.bundle};
    if (!c.background.empty()) {
      arguments.insert(arguments.end(),
                       {"--view", "replace", "--background", c.background});
    }
    // The limit is 30 seconds, so an open that waits for a writer on a FIFO shows as timed_out in
    // the next check.
    const CommandResult run = Velmora(arguments, 30);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
  }
}

// The command's FFmpeg side, checked with Debian's ffmpeg and ffprobe
// programs: clips with sound are made by them, and what the command writes
// is read back by them (and by OpenCV, for the frames' content).
class VideoCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    // The base comes first, because the commands below read clip_ and write into inputs_.
    CommandTest::SetUp();
    ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg"))
        << "the ffmpeg package is missing (scripts/setup.sh installs it)";
    // The numbered clip with a second of AAC sound, in Matroska (lossless
    // video) and in MP4 (lossless H.264, turned by 90 degrees).
    sound_clip_ = inputs_ + "/sound.mkv";
    rotated_clip_ = inputs_ + "/rotated.mp4";
    // The sine source has no end of its own, so -t 1.2 sets the length: 12 frames at 10 a second.
    // FFV1 again keeps the cells' colours exact.
    ASSERT_EQ(Shell("ffmpeg -v error -i " + clip_ +
                    " -f lavfi -i sine=frequency=440:sample_rate=48000 "
                    "-t 1.2 -c:v ffv1 -c:a aac " +
                    sound_clip_)
                  .exit_status,
              0);
    // Two steps: the first encodes an upright file, and the second copies its streams and adds the
    // rotation as metadata. The stored pixels are therefore not turned, and a player is asked to
    // turn them.
    ASSERT_EQ(
        Shell("ffmpeg -v error -i " + sound_clip_ +
              " -c:v libx264 -qp 0 -c:a copy " + inputs_ +
              "/upright.mp4 && ffmpeg -v error -i " + inputs_ +
              "/upright.mp4 -c copy -metadata:s:v:0 rotate=90 " + rotated_clip_)
            .exit_status,
        0);
  }

  // Runs the script under bash, not sh, because tests use PIPESTATUS and process substitution. For
  // a pipeline the status is that of its last command, unless the script says otherwise.
  static CommandResult Shell(const std::string& script, double seconds = 120,
                             double interrupt_after = 0,
                             int signal_number = SIGINT) {
    return RunProgram("/bin/bash", {"-c", script}, seconds, interrupt_after,
                      signal_number);
  }

  // `velmora segment` (or another command word) as a shell word list, with
  // the test bundle.
  std::string Command(const std::string& arguments,
                      const std::string& word = "segment") {
    // The words are joined without quotes, so paths must hold no spaces or shell characters. In
    // return a caller can pass several options in one string and add pipes or redirections after
    // the result.
    return std::string(VELMORA_COMMAND) + " " + word + " " + arguments +
           " --bundle " + bundle_;
  }

  // ffprobe's answer for the first stream of `kind` (v or a), "a,b,...".
  static std::string Probe(const std::string& path, const std::string& kind,
                           const std::string& entries) {
    // The csv=p=0 form prints bare values without a section name. A file that has no stream of the
    // kind gives an empty string, which one test uses to show that the sound is gone.
    const CommandResult run = RunProgram(
        "/usr/bin/ffprobe", {"-v", "error", "-select_streams", kind + ":0",
                             "-show_entries", entries, "-of", "csv=p=0", path});
    return std::string(absl::StripTrailingAsciiWhitespace(run.out));
  }

  // Frames counted by decoding them all.
  static int CountFrames(const std::string& path) {
    // atoi stops at the newline after the number and gives 0 when ffprobe printed nothing, so a
    // file that cannot be read counts as having no frames.
    return std::atoi(
        RunProgram(
            "/usr/bin/ffprobe",
            {"-v", "error", "-count_frames", "-select_streams", "v:0",
             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path})
            .out.c_str());
  }

  // Every audio packet of `path`: its size and checksum, in order.
  static std::vector<std::string> AudioPackets(const std::string& path) {
    // With -c copy the checksums are taken over the encoded packets, so equal lists mean that the
    // sound was neither decoded nor encoded again.
    const CommandResult run =
        RunProgram("/usr/bin/ffmpeg", {"-v", "error", "-i", path, "-map", "0:a",
                                       "-c", "copy", "-f", "framemd5", "-"});
    std::vector<std::string> packets;
    for (absl::string_view line : absl::StrSplit(run.out, '\n')) {
      // Lines beginning with # are the header of the framemd5 format. The rest hold stream, dts,
      // pts, duration, size and checksum, separated by commas.
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields = absl::StrSplit(line, ',');
      if (fields.size() < 6) continue;
      // Only the size and the checksum are kept. The timestamps are left out because they are
      // counted in the container's time base, which differs between, say, Matroska and AVI.
      packets.push_back(std::string(absl::StripAsciiWhitespace(fields[4])) +
                        "/" +
                        std::string(absl::StripAsciiWhitespace(fields[5])));
    }
    return packets;
  }

  // The numbers of every frame of a video written with --view mask.
  static std::vector<int> MaskNumbers(const std::string& path) {
    cv::VideoCapture capture(path);
    std::vector<int> numbers;
    // Each frame is also checked as a mask by ReadNumber, so a video with right numbers but a
    // tinted background still fails. A file that does not open gives an empty list.
    for (cv::Mat frame; capture.read(frame);) {
      numbers.push_back(ReadNumber(frame, "mask"));
    }
    return numbers;
  }

  // The numbers 1 to 12 in order, which is what MaskNumbers must return for a complete output of
  // the clip.
  std::vector<int> ClipNumbers() const {
    std::vector<int> numbers;
    for (int i = 0; i < kClipFrames; ++i) numbers.push_back(i + 1);
    return numbers;
  }

  std::string sound_clip_;
  std::string rotated_clip_;
};

TEST_F(VideoCommandTest, EveryFrameTimingRotationAndSoundAreKept) {
  const std::vector<std::string> sound = AudioPackets(sound_clip_);
  // 1.2 seconds at 48000 Hz are 57600 samples, about 56 AAC packets of 1024. The check makes sure
  // that the comparison below is not between two empty lists.
  ASSERT_GT(sound.size(), 30u);
  for (const char* name : {"out.mp4", "out.mkv", "out.mov", "out.avi"}) {
    SCOPED_TRACE(name);
    const std::string video = outputs_ + "/" + name;
    const CommandResult run =
        Segment({sound_clip_, "-o", video, "--view", "mask"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("1 audio stream copied"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(MaskNumbers(video), ClipNumbers());
    EXPECT_EQ(Probe(video, "v", "stream=r_frame_rate"), "10/1");
    EXPECT_EQ(AudioPackets(video), sound) << "the sound is copied unchanged";
    // AVI is the one container here that gets MJPEG by default; the other three get H.264.
    EXPECT_EQ(Probe(video, "v", "stream=codec_name"),
              std::string(name) == "out.avi" ? "mjpeg" : "h264");
  }
  // The rotation of the input is the output's, and --no-audio drops the
  // sound.
  const std::string turned = outputs_ + "/turned.mp4";
  const CommandResult run =
      Segment({rotated_clip_, "-o", turned, "--no-audio"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Looks for 90 within the answer, so that a turn given as -90 is accepted too. The sign depends
  // on the direction in which the angle is counted.
  EXPECT_THAT(Probe(turned, "v", "stream_side_data=rotation"), HasSubstr("90"));
  EXPECT_EQ(Probe(turned, "a", "stream=codec_name"), "");
  // Frames are counted and not read by their cells, because this output is not a mask view and its
  // cells may come back turned.
  EXPECT_EQ(CountFrames(turned), kClipFrames);
}

TEST_F(VideoCommandTest, CodecQualityAndRate) {
  // Each case gives the codec and rate that ffprobe must find. Just the last one changes the rate,
  // and it also drops the sound.
  struct Case {
    std::vector<std::string> options;
    const char* codec;
    const char* rate;
  } cases[] = {
      {{"--codec", "mpeg4"}, "mpeg4", "10/1"},
      {{"--codec", "mpeg4", "--bitrate", "200k"}, "mpeg4", "10/1"},
      {{"--crf", "35"}, "h264", "10/1"},
      {{"--preset", "ultrafast"}, "h264", "10/1"},
      {{"--fps", "25", "--no-audio"}, "h264", "25/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front());
    // All cases write the same file, which is why -y is among the arguments. Without it the second
    // case would be refused.
    const std::string video = outputs_ + "/coded.mkv";
    std::vector<std::string> arguments = {sound_clip_, "-o",     video,
                                          "-y",        "--view", "mask"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const CommandResult run = Segment(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Probe(video, "v", "stream=codec_name"), c.codec);
    EXPECT_EQ(Probe(video, "v", "stream=r_frame_rate"), c.rate);
    // The list is the same for --fps 25: the 12 frames are played faster, in 0.48 instead of 1.2
    // seconds, and none is repeated or left out.
    EXPECT_EQ(MaskNumbers(video), ClipNumbers());
  }
  // A higher --crf gives a smaller file of the same frames.
  std::uintmax_t sizes[2];
  // The two runs differ in nothing but --crf, 10 against 40, so the difference in size comes from
  // that option.
  for (int i = 0; i < 2; ++i) {
    const std::string video = outputs_ + "/crf" + std::to_string(i) + ".mp4";
    const CommandResult run = Segment(
        {clip_, "-o", video, "--view", "blur", "--crf", i == 0 ? "10" : "40"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    sizes[i] = fs::file_size(video);
  }
  EXPECT_LT(sizes[1], sizes[0]);

  // Refusals that depend on the chosen encoder end with status 1, and options that contradict each
  // other or lie out of range with status 2.
  struct Refused {
    std::vector<std::string> options;
    const char* message;
    int status;
  } refused[] = {
      {{"--codec", "mpeg4", "--crf", "20"}, "has no --crf", 1},
      {{"--codec", "nonesuch"}, "no video encoder 'nonesuch'", 1},
      {{"--preset", "sluggish"}, "has no preset 'sluggish'", 1},
      {{"--codec", "mjpeg", "--preset", "fast"}, "has no --preset", 1},
      {{"--fps", "25"}, "add --no-audio", 2},
      {{"--crf", "20", "--bitrate", "1M"}, "contradict", 2},
      {{"--crf", "99"}, "--crf needs a whole number", 2},
  };
  // The coded files of the first half are removed, so that the listings below can be expected
  // empty.
  fs::remove_all(outputs_);
  fs::create_directory(outputs_);
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.message);
    // The input has sound, which the --fps 25 case needs: a new rate without --no-audio would
    // leave the copied sound at its old length.
    std::vector<std::string> arguments = {sound_clip_, "-o",
                                          outputs_ + "/x.mp4"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const CommandResult run = Segment(arguments);
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
  }
}

// A full disk, a file-size limit and a closed pipe: one line, status 1, and
// nothing left where the output was going.
TEST_F(VideoCommandTest, WriteFailuresEndWithOneLineAndNothingLeft) {
  // A long, noisy clip, so that the limit is met while frames are written.
  const std::string long_clip = inputs_ + "/long.mkv";
  // 200 frames with fresh noise in each compress badly, so the output passes 200 KB long before
  // the clip ends.
  ASSERT_EQ(Shell("ffmpeg -v error -f lavfi -i "
                  "testsrc2=size=320x240:rate=25,noise=alls=40:allf=t "
                  "-t 8 -c:v ffv1 " +
                  long_clip)
                .exit_status,
            0);
  const std::string small = dir_.path() + "/small";
  fs::create_directory(small);
  // Mounting needs privileges that a test run may lack, so a failure is no error here; it selects
  // the file-size limit instead.
  const bool mounted =
      ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=200k") == 0;
  // H.264 lossless, so that the output outgrows the room.
  for (const std::string name : {"x.mp4 --crf 0", "x.mkv --crf 0", "x.avi"}) {
    SCOPED_TRACE(name);
    // Without a tmpfs (no privilege to mount), a file-size limit of 200 KB.
    const std::string command =
        Command(long_clip + " -o " + small + "/" + name);
    // bash counts ulimit -f in units of 1024 bytes. Passing that limit also raises SIGXFSZ, whose
    // default action ends a process, so the command has to survive the signal to print its
    // message.
    const CommandResult run =
        mounted ? Shell(command) : Shell("ulimit -f 200; " + command);
    EXPECT_EQ(run.exit_status, 1);
    // The two texts are the system's words for the two ways of running out: the full tmpfs and the
    // file-size limit.
    EXPECT_THAT(run.err, ::testing::MatchesRegex(
                             "velmora: cannot write .*(No space left on "
                             "device|File too large).*\n"));
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(Listing(small), ::testing::IsEmpty());
  }
  // The loop above uses EXPECT_ checks, which do not leave the test, so a failed case still
  // reaches this line and the mount does not outlive the test.
  if (mounted) ::umount(small.c_str());

  // Standard output closed after 100 bytes.
  const CommandResult run =
      Shell(Command(long_clip + " -o - --format matroska") +
            " | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}");
  // head leaves after 100 bytes, and its own status would be 0. The script therefore ends with
  // PIPESTATUS[0], the status of the command at the front of the pipe.
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, ::testing::MatchesRegex(
                           "velmora: cannot write standard output: Broken "
                           "pipe.*\n"));
}

TEST_F(VideoCommandTest, InputsAreNeverWrittenOverAndOutputsOnlyWithY) {
  const std::string before = ReadBytes(sound_clip_);
  // The hard link and the symbolic link lead to the input under names of their own, so comparing
  // path texts would not recognise them. The command has to compare the files behind the paths.
  fs::create_hard_link(sound_clip_, inputs_ + "/hard.mkv");
  fs::create_symlink(sound_clip_, outputs_ + "/link.mkv");
  for (const std::string& output :
       {sound_clip_, inputs_ + "/./sound.mkv", inputs_ + "/hard.mkv",
        outputs_ + "/link.mkv"}) {
    SCOPED_TRACE(output);
    // Permission to overwrite, in its short or long form, must not extend to an input.
    for (const char* existing : {"-y", "--overwrite"}) {
      const CommandResult run = Segment({sound_clip_, "-o", output, existing});
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_THAT(run.err, HasSubstr("it is an input, which is never written "
                                     "over"));
    }
  }
  // One comparison after all eight runs is enough, since a change made by any of them would still
  // be there.
  EXPECT_EQ(ReadBytes(sound_clip_), before);
  // Pictures of a folder written back into that folder.
  fs::create_directory(inputs_ + "/pictures");
  ASSERT_TRUE(cv::imwrite(inputs_ + "/pictures/a.png", NumberedFrame(3)));
  const std::string picture = ReadBytes(inputs_ + "/pictures/a.png");
  // The output a.png would get the name of the input a.png in the same folder. No -y is given, and
  // still the message must speak of the input and not just of an existing file.
  CommandResult run =
      Segment({inputs_ + "/pictures", "-o", inputs_ + "/pictures"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("it is an input"));
  EXPECT_EQ(ReadBytes(inputs_ + "/pictures/a.png"), picture);
  EXPECT_THAT(Listing(inputs_ + "/pictures"), ElementsAreArray({"a.png"}));

  // An existing output: refused, kept with -n, replaced with -y.
  const std::string output = outputs_ + "/out.mp4";
  // A known text stands for an older result, so that the test can tell a kept file from a
  // rewritten one.
  std::ofstream(output) << "earlier work";
  run = Segment({clip_, "-o", output});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("out.mp4 exists (give -y to replace it, -n to "
                                 "keep it)"));
  run = Segment({clip_, "-o", output, "-n"});
  // Keeping the existing file counts as success, so status 0 comes with a message on standard
  // error and unchanged bytes.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("kept it (-n), nothing done"));
  EXPECT_EQ(ReadBytes(output), "earlier work");
  run = Segment({clip_, "-o", output, "-y", "--view", "mask"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(MaskNumbers(output), ClipNumbers());
  // -y and -n ask for opposite things, so giving both is a usage error.
  EXPECT_EQ(Segment({clip_, "-o", output, "-y", "-n"}).exit_status, 2);
}

TEST_F(VideoCommandTest, EverySignalCleansUp) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    // Standard input that stays open: the run is still going when the
    // signal comes.
    const CommandResult run = Shell(
        "exec " + Command("- -o " + outputs_ + "/out.mp4") +
            " < <(exec 2>/dev/null; cat " + sound_clip_ + "; exec sleep 20)",
        60, /*interrupt_after=*/1.5, signal_number);
    // The input is fed by a process that sleeps for 20 seconds after the clip, so the command
    // would still be waiting for more when the signal comes at 1.5 seconds. exec puts the command
    // in the shell's place, so the status seen here is its own.
    EXPECT_FALSE(run.timed_out);
    // The status is 130 for all three signals, not 128 plus the number of each, which would be 143
    // for SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(run.exit_status, 130) << run.err;
    EXPECT_EQ(run.err, "velmora: interrupted\n");
    EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
  }
}

TEST_F(VideoCommandTest, PipesInAndOut) {
  const std::string piped = outputs_ + "/piped.mkv";
  // The first dash after Command stands for standard input and the one after -o for standard
  // output. A pipe has no file name to show the container, so --format gives it.
  CommandResult run =
      Shell("cat " + sound_clip_ + " | " +
            Command("- -o - --format matroska --view mask") + " > " + piped);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("12 frames in, 12 out, 0 dropped"))
      << "the summary goes to stderr when the video goes to stdout";
  EXPECT_THAT(run.err, HasSubstr("wrote standard output"));
  EXPECT_EQ(MaskNumbers(piped), ClipNumbers());
  // The sound must survive a route on which neither end can be rewound.
  EXPECT_EQ(AudioPackets(piped), AudioPackets(sound_clip_));
  // MP4 on a pipe comes in fragments.
  const std::string fragments = outputs_ + "/fragments.mp4";
  // An ordinary MP4 is completed by going back in the file, which a pipe does not allow. With -q
  // the summary that would go to standard error is left out, so that stream must be empty.
  run = Shell("cat " + sound_clip_ + " | " + Command("- -o - --format mp4 -q") +
              " > " + fragments);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(CountFrames(fragments), kClipFrames);
  // Without --format, standard output is a usage error.
  run = Shell(Command(sound_clip_ + " -o -") + " > /dev/null");
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_THAT(run.err, HasSubstr("needs --format"));
}

TEST_F(VideoCommandTest, OnePictureGivesOnePicture) {
  const std::string picture = inputs_ + "/seven.png";
  ASSERT_TRUE(cv::imwrite(picture, NumberedFrame(7)));
  // The third name shows that the extension is recognised in capitals. The two JPEG outputs are
  // lossy and pass because ReadNumber works with means and limits.
  for (const char* name : {"seven.png", "seven.jpg", "seven.JPEG"}) {
    SCOPED_TRACE(name);
    const std::string out = outputs_ + "/" + name;
    const CommandResult run = Segment({picture, "-o", out, "--view", "mask"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const cv::Mat written = cv::imread(out, cv::IMREAD_COLOR);
    ASSERT_EQ(written.size(), cv::Size(160, 120));
    EXPECT_EQ(ReadNumber(written, "mask"), 7);
  }
  const CommandResult run = Segment({clip_, "-o", outputs_ + "/clip.png"});
  // The clip has 12 frames and the output name stands for one picture, so this is refused as a
  // usage error before anything is written.
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_THAT(run.err, HasSubstr("one picture out takes one picture in"));
}

TEST_F(VideoCommandTest, JsonSummaryAndQuiet) {
  // json.load fails on anything besides one JSON document, so the pipe also shows that no other
  // text reaches standard output. An absent error is printed as an empty string.
  const std::string parse =
      " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "print(d[\"ok\"], d[\"frames_in\"], d[\"frames_out\"], d[\"dropped\"], "
      "d[\"encoder\"], d[\"audio_streams\"], d.get(\"error\", \"\"))'";
  CommandResult run = Shell(
      Command(sound_clip_ + " -o " + outputs_ + "/out.mkv --json") + parse);
  // This is the status of python at the end of the pipe, so it tells that the JSON could be read
  // and not how the command ended.
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The line ends in a space because print puts one before the empty error text.
  EXPECT_EQ(run.out, "True 12 12 0 H.264 (libx264) 1 \n");
  run =
      Shell(Command(inputs_ + "/nothing.mkv -o " + outputs_ + "/x.mkv --json") +
            parse);
  // Two spaces stand between the third 0 and the fourth because the encoder is an empty string
  // when no output was opened. The status is not checked, as it would be python's.
  EXPECT_THAT(run.out, ::testing::StartsWith("False 0 0 0  0 "));
  EXPECT_THAT(run.out, HasSubstr("nothing.mkv"));

  run = Segment({clip_, "-o", outputs_ + "/quiet.mkv", "-q"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// What the libraries say about a damaged file stays out of the one-line
// error, and comes after it with --verbose.
TEST_F(VideoCommandTest, ForeignLogLinesOnlyWithVerbose) {
  const std::string whole = ReadBytes(rotated_clip_);
  const std::string cut = inputs_ + "/cut.mp4";
  // ffmpeg by default puts the index of an MP4 at its end, so the first half has frame data but no
  // index and cannot be opened.
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
  CommandResult run = Segment({cut, "-o", outputs_ + "/out.mp4"});
  EXPECT_EQ(run.exit_status, 1);
  // The class [^\n] does not match a newline, so the whole text must be one line that names the
  // file.
  EXPECT_THAT(run.err,
              ::testing::MatchesRegex("velmora: [^\n]*cut.mp4[^\n]*\n"));
  run = Segment({cut, "-o", outputs_ + "/out.mp4", "--verbose"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, ::testing::StartsWith("velmora: "));
  // The library's line must follow the command's own, on a new line and indented by two spaces.
  EXPECT_THAT(run.err, HasSubstr("\n  [mov,mp4"));
  EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
}

// An AVI whose two frame-count fields (the main header's and the video
// stream header's) say `frames`: a header that overstates what is there.
void PatchAviFrameCount(const std::string& path, std::uint32_t frames) {
  std::string bytes = ReadBytes(path);
  for (const auto& [tag, offset] :
       {std::pair<std::string, std::size_t>{"avih", 8 + 16},
        {"strh", 8 + 32}}) {
    // Finds the first place where the tag occurs. An AVI chunk is a four-letter tag, a four-byte
    // size and then its data, so the 8 in each offset skips tag and size, and 16 or 32 leads to
    // the count inside.
    const std::size_t at = bytes.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    for (int i = 0; i < 4; ++i) {
      // The count is stored with its lowest byte first: 120 becomes 78 00 00 00 in hexadecimal.
      // The file keeps its length, so no other offset in it changes.
      bytes[at + offset + i] = static_cast<char>((frames >> (8 * i)) & 0xff);
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A cut-off clip is damaged: a warning line (a note never), --strict fails
// and leaves nothing, --json has the counts. A clip whose header overstates
// its count but that decodes cleanly to its end is not damaged: a note,
// and --strict writes it.
TEST_F(VideoCommandTest, DamagedInputsAreToldFromOverstatedHeaders) {
  const std::string real = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  // The test uses this recording beside its own clip, so it stops with a hint when the package is
  // not installed.
  ASSERT_TRUE(fs::exists(real)) << "opencv-doc is installed by setup.sh";
  const std::string real_cut = inputs_ + "/vtest_cut.avi";
  std::ofstream(real_cut, std::ios::binary)
      << ReadBytes(real).substr(0, 100 * 1000);
  const std::string whole = ReadBytes(clip_);
  const std::string clip_cut = inputs_ + "/clip_cut.avi";
  std::ofstream(clip_cut, std::ios::binary)
      << whole.substr(0, whole.size() * 2 / 3);
  const std::string overstated = inputs_ + "/overstated.avi";
  fs::copy_file(clip_, overstated);
  // The header then says 120 frames while 12 are there, and the frame data itself is untouched.
  PatchAviFrameCount(overstated, 10 * kClipFrames);

  // Holds what all three runs of a case must show: whether the input counts as damaged, and the
  // line that the script prints from the JSON.
  struct Case {
    std::string input;
    bool damaged;
    // complete, frames_announced, frames_decoded, header_overstated, a
    // warning, a note, frames_out
    std::string json;
  };
  // Announcing more than was decoded does not settle the matter: 795 against 3 and 12 against 4
  // are damage, while 120 against 12 is an overstated header, because there decoding reached a
  // clean end.
  const std::vector<Case> cases = {
      {real_cut, true, "False 795 3 False True False 3"},
      {clip_cut, true, "False 12 4 False True False 4"},
      {overstated, false, "True 120 12 True False True 12"},
      {clip_, false, "True 12 12 False False False 12"},
  };
  // For the warning and the note the script prints whether the key is present, not its text. The
  // order of the values must match the strings in the table.
  const std::string parse =
      " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "print(d[\"complete\"], d[\"frames_announced\"], "
      "d[\"frames_decoded\"], d[\"header_overstated\"], "
      "\"warning\" in d, \"note\" in d, d[\"frames_out\"])'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string name = fs::path(c.input).filename().string();
    const std::string output = outputs_ + "/" + name;
    CommandResult run = Segment({c.input, "-o", output});
    // Without --strict a damaged input is still a success: what could be decoded is written, and
    // the damage is told on standard error.
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The comparison works in both directions: the warning must be there for a damaged input and
    // must be missing for the others.
    EXPECT_EQ(run.err.find("velmora: warning: " + c.input + ": damaged: ") !=
                  std::string::npos,
              c.damaged)
        << run.err;
    // The untouched clip gets no note either, because its header and its content agree.
    EXPECT_EQ(run.err.find("velmora: note: " + c.input +
                           ": the header announces 120 frames; 12 decoded "
                           "cleanly to the end") != std::string::npos,
              c.input == overstated)
        << run.err;
    EXPECT_TRUE(fs::exists(output));
    // Removes the output so that the next run finds the path free; an existing file would be
    // refused without -y.
    fs::remove(output);

    run = Segment({c.input, "-o", output, "--strict"});
    EXPECT_EQ(run.exit_status, c.damaged ? 1 : 0) << run.err;
    EXPECT_EQ(fs::exists(output), !c.damaged);
    if (c.damaged) {
      EXPECT_THAT(run.err, HasSubstr("damaged"));
      EXPECT_THAT(run.err, HasSubstr("--strict: nothing written"));
      EXPECT_THAT(Listing(outputs_), ::testing::IsEmpty());
    }
    // After a refused run there is nothing here to remove, which fs::remove accepts without an
    // error.
    fs::remove(output);

    run = Shell(Command(c.input + " -o " + output + " --json") + parse);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.json + "\n");
    fs::remove(output);
  }
}

// The live path on a file read at its frame rate (30 fps, 3 s): every frame
// arrives in time, is written or counted as dropped, and the summary tells
// the latency. An interrupt ends the input and keeps what was written.
TEST_F(VideoCommandTest, LiveModeOnAPacedFile) {
  const std::string paced = inputs_ + "/paced.mkv";
  // Three seconds at 30 frames a second give the 90 frames expected below.
  ASSERT_EQ(Shell("ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=30 "
                  "-t 3 -c:v libx264 -preset ultrafast " +
                  paced)
                .exit_status,
            0);
  // The six values are the frames read, the sum of written and dropped, the seconds, the two
  // latencies and the dropped count. Adding in the script lets the test check the sum without
  // fixing how many frames a slow machine drops.
  const std::string parse =
      " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
      "print(d[\"frames_in\"], d[\"frames_out\"] + d[\"dropped\"], "
      "d[\"seconds\"], d[\"latency_ms\"][\"p50\"], "
      "d[\"latency_ms\"][\"p99\"], d[\"dropped\"])'";
  const std::string out = outputs_ + "/live.mkv";
  CommandResult run =
      Shell(Command(paced + " " + out + " --json", "live") + parse);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::vector<std::string> fields = absl::StrSplit(
      std::string(absl::StripTrailingAsciiWhitespace(run.out)), ' ');
  // Fatal, because the checks below index the six fields.
  ASSERT_EQ(fields.size(), 6u) << run.out;
  EXPECT_EQ(fields[0], "90");
  EXPECT_EQ(fields[1], "90") << "every frame is written or counted dropped";
  // At 30 a second the last of 90 frames is due after 89 / 30 = 2.97 seconds. A run that read the
  // file as fast as it could would usually end well before 2.9.
  EXPECT_GE(std::atof(fields[2].c_str()), 2.9) << "read at its own rate";
  EXPECT_GT(std::atof(fields[3].c_str()), 0);
  EXPECT_GE(std::atof(fields[4].c_str()), std::atof(fields[3].c_str()));
  ::testing::Test::RecordProperty("latency_p50_ms", fields[3]);
  ::testing::Test::RecordProperty("latency_p99_ms", fields[4]);
  ::testing::Test::RecordProperty("dropped", fields[5]);
  std::printf(
      "live 640x360 at 30 fps: latency p50 %s ms, p99 %s ms, %s "
      "dropped\n",
      fields[3].c_str(), fields[4].c_str(), fields[5].c_str());
  // The count in the summary is held against the file itself: a frame reported as dropped must be
  // missing there, and the others must be present.
  EXPECT_EQ(CountFrames(out), 90 - std::atoi(fields[5].c_str()));

  // `--live` on segment is the same; an interrupt ends the input (a 10 s
  // clip, cut after 3 s), and the output is finished.
  const std::string longer = inputs_ + "/longer.mkv";
  ASSERT_EQ(Shell("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 "
                  "-t 10 -c:v libx264 -preset ultrafast " +
                  longer)
                .exit_status,
            0);
  run = RunProgram(VELMORA_COMMAND,
                   {"segment", "--live", longer, "-o", outputs_ + "/cut.mkv",
                    "--bundle", bundle_},
                   60, /*interrupt_after=*/3.0);
  // In live mode an interrupt is the normal way to stop, so the status is 0 and the file is kept.
  // Without it the same signal gives 130 and removes the output.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("latency p50"));
  const int frames = CountFrames(outputs_ + "/cut.mkv");
  // The whole clip has 300 frames, so a count between 0 and 300 shows that the run was cut short
  // and the file was still finished. The exact number depends on the machine.
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 300);
}

TEST_F(VideoCommandTest, LiveCameraAndVirtualCamera) {
  std::string camera;
  for (const auto& entry : fs::directory_iterator("/dev")) {
    // rfind with position 0 can match at the start alone, so this asks whether the name begins
    // with video. The first match is taken, in whatever order the directory gives.
    if (entry.path().filename().string().rfind("video", 0) == 0) {
      camera = entry.path().string();
      break;
    }
  }
  if (camera.empty()) {
    GTEST_SKIP() << "no /dev/video* device on this machine: the camera input "
                    "and the virtual camera output are not tried (the same "
                    "live path runs in LiveModeOnAPacedFile)";
  }
  // A camera has no end, so --frames 30 is what stops this run before the limit of 60 seconds.
  const CommandResult run =
      RunProgram(VELMORA_COMMAND,
                 {"live", camera, outputs_ + "/camera.mkv", "--frames", "30",
                  "--bundle", bundle_},
                 60);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Asks for at least one frame and not for 30, because live mode may drop frames that do not
  // arrive in time.
  EXPECT_GT(CountFrames(outputs_ + "/camera.mkv"), 0);
}

}  // namespace
}  // namespace velmora::testing
