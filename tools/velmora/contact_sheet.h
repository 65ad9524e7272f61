// The contact sheet: one picture that shows a few frames spread over the
// input, one row per frame, each row the input, the mask and the output side
// by side (the mask in grey: white where the person is), under a title line.
#ifndef VELMORA_TOOLS_VELMORA_CONTACT_SHEET_H_
#define VELMORA_TOOLS_VELMORA_CONTACT_SHEET_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "opencv2/core.hpp"

namespace velmora::cli {

inline constexpr int kContactSheetRows = 4;

// The frames to show of `frames` frames (0 when unknown: the first ones):
// kContactSheetRows indices spread evenly, the first and last included.
std::set<std::int64_t> ContactSheetFrames(std::int64_t frames);

struct ContactSheetRow {
  std::int64_t frame = 0;  // index from 0, shown from 1
  cv::Mat input;           // BGR
  cv::Mat mask;            // BGR as delivered (red holds the mask)
  cv::Mat output;          // BGR
};

// The sheet, 8-bit BGR. Rows with an empty picture show a blank cell.
cv::Mat DrawContactSheet(const std::string& title,
                         const std::vector<ContactSheetRow>& rows);

}  // namespace velmora::cli

#endif  // VELMORA_TOOLS_VELMORA_CONTACT_SHEET_H_
