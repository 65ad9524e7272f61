/*
 * Picks which frames of a run to show and paints their pictures into a single sheet.
 * ContactSheetFrames yields the indices, and DrawContactSheet takes finished rows in the order
 * they are to appear. It sizes the cells once for the whole sheet, then fits each row's pictures
 * into them, with the mask turned grey first. Nothing is kept between calls.
 */
#include "tools/velmora/contact_sheet.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "opencv2/imgproc.hpp"

namespace velmora::cli {
namespace {

constexpr int kCellWidth = 320;
constexpr int kGap = 8;
constexpr int kTitleHeight = 36;
constexpr int kLabelHeight = 24;
const cv::Scalar kBackground(40, 40, 40);
const cv::Scalar kText(235, 235, 235);

void Label(cv::Mat& sheet, const std::string& text, cv::Point at,
           double scale) {
  cv::putText(sheet, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, kText, 1,
              cv::LINE_AA);
}

// `picture` scaled to the cell's width, keeping its aspect ratio.
cv::Mat Fit(const cv::Mat& picture, int height) {
  cv::Mat cell(height, kCellWidth, CV_8UC3, cv::Scalar(0, 0, 0));
  if (picture.empty()) return cell;
  cv::Mat scaled;
  // The smaller ratio wins, so the whole picture fits: 640x480 in a 320x180 cell takes min(0.5,
  // 0.375) and becomes 240x180, with 40 black columns on either side.
  const double factor = std::min(static_cast<double>(kCellWidth) / picture.cols,
                                 static_cast<double>(height) / picture.rows);
  cv::resize(picture, scaled,
             cv::Size(std::max(1, static_cast<int>(picture.cols * factor)),
                      std::max(1, static_cast<int>(picture.rows * factor))),
             0, 0, cv::INTER_AREA);
  // The target is a view into `cell`; copyTo writes through it only when size and type match, so
  // pictures must be 8-bit with three channels.
  scaled.copyTo(
      cell(cv::Rect((kCellWidth - scaled.cols) / 2, (height - scaled.rows) / 2,
                    scaled.cols, scaled.rows)));
  return cell;
}

// The mask's red channel as a grey picture.
cv::Mat MaskAsGrey(const cv::Mat& mask) {
  if (mask.empty()) return mask;
  cv::Mat red;
  cv::extractChannel(mask, red, 2);
  cv::Mat grey;
  // Back to three equal channels, the type Fit() needs.
  cv::cvtColor(red, grey, cv::COLOR_GRAY2BGR);
  return grey;
}

}  // namespace

std::set<std::int64_t> ContactSheetFrames(std::int64_t frames) {
  std::set<std::int64_t> chosen;
  if (frames <= 0) {
    for (int i = 0; i < kContactSheetRows; ++i) chosen.insert(i);
    return chosen;
  }
  const int rows =
      static_cast<int>(std::min<std::int64_t>(frames, kContactSheetRows));
  for (int i = 0; i < rows; ++i) {
    // Ten frames give 0, 3, 6 and 9; three frames give 0, 1 and 2. A single row is handled apart
    // because the divisor would be zero.
    chosen.insert(rows == 1 ? 0 : i * (frames - 1) / (rows - 1));
  }
  return chosen;
}

cv::Mat DrawContactSheet(const std::string& title,
                         const std::vector<ContactSheetRow>& rows) {
  // The cell height follows the first input's aspect ratio.
  int cell_height = kCellWidth * 3 / 4;
  for (const ContactSheetRow& row : rows) {
    if (!row.input.empty()) {
      // A 1920x1080 input gives 320 * 1080 / 1920 = 180. The clamp keeps extreme shapes from
      // making cells vanish or grow huge.
      cell_height = std::clamp(kCellWidth * row.input.rows / row.input.cols, 16,
                               4 * kCellWidth);
      break;
    }
  }
  const int width = 3 * kCellWidth + 4 * kGap;
  const int row_height = kLabelHeight + cell_height + kGap;
  const int height =
      kTitleHeight + static_cast<int>(rows.size()) * row_height + kGap;
  cv::Mat sheet(height, width, CV_8UC3, kBackground);
  Label(sheet, title, cv::Point(kGap, 24), 0.6);

  const char* const kColumns[] = {"input", "mask", "output"};
  int top = kTitleHeight;
  for (const ContactSheetRow& row : rows) {
    const cv::Mat cells[] = {Fit(row.input, cell_height),
                             Fit(MaskAsGrey(row.mask), cell_height),
                             Fit(row.output, cell_height)};
    for (int column = 0; column < 3; ++column) {
      const int left = kGap + column * (kCellWidth + kGap);
      Label(sheet,
            absl::StrCat("frame ", row.frame + 1, " - ", kColumns[column]),
            cv::Point(left, top + kLabelHeight - 7), 0.45);
      cells[column].copyTo(
          sheet(cv::Rect(left, top + kLabelHeight, kCellWidth, cell_height)));
    }
    top += row_height;
  }
  return sheet;
}

}  // namespace velmora::cli
