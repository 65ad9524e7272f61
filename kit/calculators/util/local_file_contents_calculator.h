// LocalFileContentsCalculator: reads whole files named by side packets.
//
// For each input side packet "FILE_PATH:<i>" (a std::string) it emits the
// output side packet "CONTENTS:<i>" (a std::string with the file's bytes,
// unchanged). The path is resolved with the kit's file lookup,
// PathToResourceAsFile (kit/util/resource_util.h), and the resolved path is
// read with GetResourceContents, in binary mode unless the options set
// `text_mode` (on this platform both modes give the same bytes). A file that
// is found nowhere or cannot be read gives empty contents, as the lookup
// does; the consumer of the contents decides whether that is an error.
// The files are read once, when the stage opens. Graphs that read files of
// identical contents at the same time share one copy of the bytes
// (kit/util/shared_contents.h). No streams.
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
