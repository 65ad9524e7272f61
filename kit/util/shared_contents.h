// One copy of identical file contents held by several graphs at once.
//
// Every segmenter reads its model file when its graph starts, and keeps the
// bytes for as long as it runs (the model is built over them without a
// copy). ShareContents hands back a string with the bytes it is given: the
// very string an earlier call handed out whenever one with the same bytes is
// still held somewhere, else a new one. Strings handed out are remembered
// weakly, by their contents; one whose last holder has gone is freed as
// usual and forgotten.
//
// Thread-safe.
#ifndef KIT_UTIL_SHARED_CONTENTS_H_
#define KIT_UTIL_SHARED_CONTENTS_H_

#include <memory>
#include <string>

namespace kit {

std::shared_ptr<const std::string> ShareContents(std::string contents);

}  // namespace kit

#endif  // KIT_UTIL_SHARED_CONTENTS_H_
