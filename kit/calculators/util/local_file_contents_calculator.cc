/*
 * Reads the files named by the FILE_PATH side packets and emits their bytes as CONTENTS side
 * packets, matched by index. GetContract guarantees that each path has its output, and Open relies
 * on that when it resolves, reads and sets them one index at a time. Process has nothing left to
 * do and ends the stage.
 */
#include "kit/calculators/util/local_file_contents_calculator.h"

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "kit/framework/calculator_registry.h"
#include "kit/util/resource_util.h"
#include "kit/util/shared_contents.h"
#include "platform/file_reader.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

constexpr char kFilePathTag[] = "FILE_PATH";
constexpr char kContentsTag[] = "CONTENTS";

// The file's bytes, shared with other readers of the same contents; empty
// when nothing is at the path. The bytes are counted against the run's
// memory budget before they are allocated.
absl::StatusOr<std::shared_ptr<const std::string>> ReadFileContents(
    CalculatorContext* cc, const std::string& path) {
  velmora::ReadFileOptions read;
  // Holds path by reference and cc by pointer, so the callback must not be used after this
  // function returns.
  read.before_allocating = [cc, &path](std::size_t bytes) {
    return cc->ReserveMemory(bytes, absl::StrCat("the file '", path, "'"));
  };
  absl::StatusOr<std::shared_ptr<const std::string>> contents =
      ReadSharedFile(path, read);
  // Only NotFound turns into empty contents; any other error goes back to the caller unchanged.
  if (absl::IsNotFound(contents.status())) {
    return std::make_shared<const std::string>();
  }
  return contents;
}

}  // namespace

absl::Status LocalFileContentsCalculator::GetContract(CalculatorContract* cc) {
  const int paths = cc->InputSidePackets().NumEntries(kFilePathTag);
  const int contents = cc->OutputSidePackets().NumEntries(kContentsTag);
  // Comparing the tagged counts with the totals also refuses ports under other tags: two
  // FILE_PATH, two CONTENTS and one extra input give 2 != 3.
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
  // Text and binary mode read the same bytes on this platform.
  const int paths = cc->InputSidePackets().NumEntries(kFilePathTag);
  for (int i = 0; i < paths; ++i) {
    const std::string& path =
        cc->InputSidePackets().Get(kFilePathTag, i).Get<std::string>();
    // An error at index 1 leaves Open with CONTENTS:0 already set and later files unread.
    VELMORA_ASSIGN_OR_RETURN(std::string resolved, PathToResourceAsFile(path));
    VELMORA_ASSIGN_OR_RETURN(std::shared_ptr<const std::string> contents,
                             ReadFileContents(cc, resolved));
    cc->OutputSidePackets()
        .Get(kContentsTag, i)
        .Set(PacketFromShared<std::string>(std::move(contents)));
  }
  return absl::OkStatus();
}

absl::Status LocalFileContentsCalculator::Process(CalculatorContext* /*cc*/) {
  return StatusStop();
}

REGISTER_CALCULATOR(LocalFileContentsCalculator);

}  // namespace kit
