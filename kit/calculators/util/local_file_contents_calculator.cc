#include "kit/calculators/util/local_file_contents_calculator.h"

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "kit/calculators/util/local_file_contents_calculator.pb.h"
#include "kit/framework/calculator_registry.h"
#include "kit/util/resource_util.h"
#include "kit/util/shared_contents.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kFilePathTag[] = "FILE_PATH";
constexpr char kContentsTag[] = "CONTENTS";

}  // namespace

absl::Status LocalFileContentsCalculator::GetContract(CalculatorContract* cc) {
  const int paths = cc->InputSidePackets().NumEntries(kFilePathTag);
  const int contents = cc->OutputSidePackets().NumEntries(kContentsTag);
  if (paths == 0 || paths != contents ||
      paths != cc->InputSidePackets().NumEntries() ||
      contents != cc->OutputSidePackets().NumEntries()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "LocalFileContentsCalculator needs one CONTENTS output side packet "
        "per FILE_PATH input side packet, and no others; the node connects ",
        paths, " FILE_PATH and ", contents, " CONTENTS."));
  }
  for (int i = 0; i < paths; ++i) {
    cc->InputSidePackets().Get(kFilePathTag, i).Set<std::string>();
    cc->OutputSidePackets().Get(kContentsTag, i).Set<std::string>();
  }
  return absl::OkStatus();
}

absl::Status LocalFileContentsCalculator::Open(CalculatorContext* cc) {
  const bool read_as_binary =
      !cc->Options<LocalFileContentsCalculatorOptions>().text_mode();
  const int paths = cc->InputSidePackets().NumEntries(kFilePathTag);
  for (int i = 0; i < paths; ++i) {
    const std::string& path =
        cc->InputSidePackets().Get(kFilePathTag, i).Get<std::string>();
    VELMORA_ASSIGN_OR_RETURN(std::string resolved, PathToResourceAsFile(path));
    std::string contents;
    VELMORA_RETURN_IF_ERROR(
        GetResourceContents(resolved, &contents, read_as_binary));
    cc->OutputSidePackets()
        .Get(kContentsTag, i)
        .Set(PacketFromShared<std::string>(ShareContents(std::move(contents))));
  }
  return absl::OkStatus();
}

absl::Status LocalFileContentsCalculator::Process(CalculatorContext* /*cc*/) {
  return StatusStop();
}

REGISTER_CALCULATOR(LocalFileContentsCalculator);

}  // namespace kit
