// LocalFileContentsCalculator: reads whole files named by side packets.
//
// For each input side packet "FILE_PATH:<i>" (a std::string) it emits the
// output side packet "CONTENTS:<i>" (a std::string with the file's bytes,
// unchanged). The path is resolved with the kit's file lookup,
// PathToResourceAsFile (kit/util/resource_util.h), and the resolved path is
// read with velmora::ReadRegularFile (platform/file_reader.h); `text_mode`
// in the options reads the same bytes (this platform has no text mode). A
// file found nowhere gives empty contents, as the lookup does; the consumer
// of the contents decides whether that is an error. Anything else that
// cannot be read fails Open with the reader's message, which names the file
// and what it is ("file '/x' is a FIFO, not a regular file"). The bytes are
// counted against the run's memory budget (kit/framework/memory_budget.h)
// before they are allocated, and memory that cannot be had fails Open with
// ResourceExhausted. The files are read once, when the stage opens. Graphs
// that read files of identical contents at the same time share one copy of
// the bytes, also while they are being read (kit/util/shared_contents.h).
// No streams.
#ifndef KIT_CALCULATORS_UTIL_LOCAL_FILE_CONTENTS_CALCULATOR_H_
#define KIT_CALCULATORS_UTIL_LOCAL_FILE_CONTENTS_CALCULATOR_H_

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"

namespace kit {

class LocalFileContentsCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
};

}  // namespace kit

#endif  // KIT_CALCULATORS_UTIL_LOCAL_FILE_CONTENTS_CALCULATOR_H_
