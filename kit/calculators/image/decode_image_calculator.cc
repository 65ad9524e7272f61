/*
 * Decodes an encoded picture held in a string into a BGRA ImageFrame, once, while the stage opens.
 * GetContract allows side packets alone, Open does all the work, from checking the bytes through
 * decoding to widening the channels, and Process merely stops the stage. Every failure in Open
 * returns before the output side packet is set.
 */
#include "kit/calculators/image/decode_image_calculator.h"

#include <climits>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_registry.h"
#include "kit/gpu/image_frame.h"
#include "kit/gpu/image_opencv.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kContentsTag[] = "CONTENTS";
constexpr char kImageTag[] = "IMAGE";

}  // namespace

absl::Status DecodeImageCalculator::GetContract(CalculatorContract* cc) {
  if (!cc->InputSidePackets().HasTag(kContentsTag) ||
      cc->InputSidePackets().NumEntries() != 1 ||
      !cc->OutputSidePackets().HasTag(kImageTag) ||
      cc->OutputSidePackets().NumEntries() != 1 ||
      cc->Inputs().NumEntries() != 0 || cc->Outputs().NumEntries() != 0) {
    return absl::InvalidArgumentError(
        "DecodeImageCalculator needs exactly the input side packet CONTENTS "
        "and the output side packet IMAGE.");
  }
  cc->InputSidePackets().Tag(kContentsTag).Set<std::string>();
  cc->OutputSidePackets().Tag(kImageTag).Set<ImageFrame>();
  return absl::OkStatus();
}

absl::Status DecodeImageCalculator::Open(CalculatorContext* cc) {
  const std::string& contents =
      cc->InputSidePackets().Tag(kContentsTag).Get<std::string>();
  if (contents.empty()) {
    return absl::InvalidArgumentError(
        "DecodeImageCalculator: the picture's contents are empty (a file "
        "that is not found reads as empty).");
  }
  // The matrix below takes its column count as an int, so a longer string could not be described
  // by it.
  if (contents.size() > static_cast<std::size_t>(INT_MAX)) {
    return absl::InvalidArgumentError(
        absl::StrCat("DecodeImageCalculator: ", contents.size(),
                     " bytes are too many for a picture."));
  }
  cv::Mat decoded;
  try {
    // A one-row header over the string's own memory, without a copy. The const_cast is needed
    // because cv::Mat takes a mutable pointer; imdecode just reads from it.
    const cv::Mat bytes(1, static_cast<int>(contents.size()), CV_8UC1,
                        const_cast<char*>(contents.data()));
    // IMREAD_UNCHANGED keeps the file's own channels and depth, so alpha survives, and a 16-bit
    // picture stays 16-bit and is refused by the depth test below.
    decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED | cv::IMREAD_ANYCOLOR);
  } catch (const cv::Exception&) {
    // An exception and an undecodable input both end as an empty matrix, so one test handles them.
    decoded.release();
  }
  if (decoded.empty() || decoded.depth() != CV_8U) {
    return absl::InvalidArgumentError(absl::StrCat(
        "DecodeImageCalculator: the ", contents.size(),
        " bytes are not a picture with 8-bit channels that can be decoded."));
  }
  VELMORA_ASSIGN_OR_RETURN(
      std::unique_ptr<ImageFrame> frame,
      ImageFrame::Create(ImageFormat::kBGRA32, decoded.cols, decoded.rows));
  // A view over the frame's pixels. Size and type already match what the conversions below
  // produce, so OpenCV writes into the frame's memory instead of allocating a new matrix.
  cv::Mat bgra = MatView(*frame);
  switch (decoded.channels()) {
    case 1:
      // The conversions from one and three channels fill alpha with 255; four channels are copied
      // with the alpha they have.
      cv::cvtColor(decoded, bgra, cv::COLOR_GRAY2BGRA);
      break;
    case 3:
      cv::cvtColor(decoded, bgra, cv::COLOR_BGR2BGRA);
      break;
    case 4:
      decoded.copyTo(bgra);
      break;
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("DecodeImageCalculator: a picture of ",
                       decoded.channels(), " channels cannot be made BGRA."));
  }
  // release() gives up the unique_ptr's ownership, and the packet made by Adopt takes it over.
  cc->OutputSidePackets().Tag(kImageTag).Set(Adopt(frame.release()));
  return absl::OkStatus();
}

absl::Status DecodeImageCalculator::Process(CalculatorContext* /*cc*/) {
  return StatusStop();
}

REGISTER_CALCULATOR(DecodeImageCalculator);

}  // namespace kit
