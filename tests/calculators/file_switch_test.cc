// A switch of two constant paths feeding LocalFileContentsCalculator, the
// way model files are chosen: only the selected path is looked up and read,
// the other file is never touched (it may be absent), and the file's bytes
// arrive unchanged.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/util/resource_bundle.h"
#include "platform/ns_bundle.h"
#include "tests/calculators/glog_capture.h"
#include "tests/calculators/graph_runner.h"
#include "tests/platform/temp_dir.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// kLoaderGraph spells out both paths again. Change them together, or the files are stored under
// names the graph does not ask for.
constexpr char kFirstPath[] = "kit/modules/velmora/first.bin";
constexpr char kSecondPath[] = "kit/modules/velmora/second.bin";

// Bytes a text read could mangle: NUL, CR LF, a lone CR, high bytes.
std::string FileBytes(char tag) {
  // The explicit lengths keep the NULs, which would otherwise end the literals early.
  // FileBytes('1') is 9 bytes long: 7 from the first literal, the tag, and a closing NUL.
  return std::string("\0\r\n\r\xff\x80 ", 7) + tag + std::string("\0", 1);
}

// The two nodes meet in model_path: the switch puts out the chosen constant and the loader takes
// it as FILE_PATH. The select: 0 option decides when no model_selection packet is given, and a
// packet of 1 wins over it. The contents end in a side packet, so the test appends a node that
// turns model_blob into a stream it can observe.
const char* kLoaderGraph = R"pb(
  node {
    calculator: "SwitchContainer"
    input_side_packet: "SELECT:model_selection"
    output_side_packet: "PACKET:model_path"
    options {
      [kit.SwitchContainerOptions.ext] {
        contained_node {
          calculator: "ConstantSidePacketCalculator"
          options {
            [kit.ConstantSidePacketCalculatorOptions.ext] {
              packet { string_value: "kit/modules/velmora/first.bin" }
            }
          }
        }
        contained_node {
          calculator: "ConstantSidePacketCalculator"
          options {
            [kit.ConstantSidePacketCalculatorOptions.ext] {
              packet { string_value: "kit/modules/velmora/second.bin" }
            }
          }
        }
        select: 0
      }
    }
  }
  node {
    calculator: "LocalFileContentsCalculator"
    input_side_packet: "FILE_PATH:model_path"
    output_side_packet: "CONTENTS:model_blob"
    options {
      [kit.LocalFileContentsCalculatorOptions.ext] { text_mode: false }
    }
  }
)pb";

// Where a file is kept in the bundle.
enum class Stored { kAbsent, kAtItsPath, kByBaseName };

// A bundle over a temporary folder, used by the file lookup while it lives,
// with TEST_SRCDIR unset so nothing outside the bundle is found.
class ScratchBundle {
 public:
  ScratchBundle()
      : bundle_(NSBundle::bundleWithPath(dir_.path())), override_(bundle_) {
    // The value is copied into a string before unsetenv, since the pointer from getenv need not
    // stay valid after the environment changes.
    if (const char* old = getenv("TEST_SRCDIR")) old_srcdir_ = old;
    unsetenv("TEST_SRCDIR");
  }
  // A variable that was unset before stays unset. This body runs before the members are destroyed.
  ~ScratchBundle() {
    if (old_srcdir_) setenv("TEST_SRCDIR", old_srcdir_->c_str(), 1);
  }

  // With kByBaseName, "kit/modules/velmora/second.bin" is written as "second.bin" at the top of
  // the folder; with kAtItsPath the whole path is kept below it.
  void Store(const std::string& path, Stored where, const std::string& bytes) {
    if (where == Stored::kAbsent) return;
    const std::string relative =
        where == Stored::kAtItsPath
            ? path
            : std::filesystem::path(path).filename().string();
    // Makes the folders above the file first. For a bare file name the parent is the temporary
    // folder itself, and create_directories accepts one that exists.
    std::filesystem::create_directories(
        std::filesystem::path(dir_.path() + "/" + relative).parent_path());
    dir_.WriteFile(relative, bytes);
  }

  const std::string& path() const { return dir_.path(); }

 private:
  // The order of these members matters: dir_ must exist before bundle_ takes its path, and bundle_
  // before override_ uses it. Destruction runs the other way, so the override ends while the
  // bundle and its folder are still there.
  TempDir dir_;
  std::shared_ptr<NSBundle> bundle_;
  ScopedLibraryBundleOverride override_;
  std::optional<std::string> old_srcdir_;
};

struct FileSwitchCase {
  const char* name;
  std::optional<int> selection;  // unset: the side packet is not given
  Stored first;
  Stored second;
  std::string expected_contents;
  // The exact lookup messages, in order. The path in a message shows whether the file was found at
  // its full path or by its base name; an empty list means no lookup succeeded.
  std::vector<std::string> logged;
};

// GoogleTest finds this through the namespace of FileSwitchCase and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const FileSwitchCase& test, std::ostream* os) { *os << test.name; }

class FileSwitchTest : public ::testing::TestWithParam<FileSwitchCase> {};

TEST_P(FileSwitchTest, ReadsTheSelectedFileOnly) {
  const FileSwitchCase& test = GetParam();
  ScratchBundle bundle;
  bundle.Store(kFirstPath, test.first, FileBytes('1'));
  bundle.Store(kSecondPath, test.second, FileBytes('2'));
  std::map<std::string, Packet> side_packets;
  // Without a selection the map stays empty, so the run gets no model_selection packet at all
  // rather than one holding a default.
  if (test.selection) {
    side_packets["model_selection"] = MakePacket<int>(*test.selection);
  }

  // Created before the run, because the sink collects only what is logged while it lives.
  GlogInfoCapture log;
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Run(absl::StrCat(kLoaderGraph,
                                    SidePacketAsStream("model_blob", "blob")),
                       {"blob"}, side_packets)
                  .ok());

  // Exactly one packet is expected even when the selected file is missing: it then holds an empty
  // string, and the run above still has to succeed.
  EXPECT_THAT(runner.Values<std::string>("blob"),
              ElementsAre(test.expected_contents));
  std::vector<std::string> lookups;
  for (const std::string& line : log.lines()) {
    // Other INFO messages may be logged during the run, so only lines that begin with this prefix
    // count. A lookup of the file that was not selected would add a line and fail the comparison.
    if (line.find("Successfully loaded: ") == 0) lookups.push_back(line);
  }
  EXPECT_THAT(lookups, ElementsAreArray(test.logged));
}

// The first two cases leave the unselected file absent, to show that it is not needed. The next
// two store both files, so a wrong choice would show in the tag byte and in the log. In the last
// one only the unselected file exists, so falling back to it would be noticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSwitchTest,
    ::testing::Values(
        FileSwitchCase{"NoSelectionReadsTheFirstWhileTheSecondIsAbsent",
                       std::nullopt,
                       Stored::kAtItsPath,
                       Stored::kAbsent,
                       FileBytes('1'),
                       {"Successfully loaded: kit/modules/velmora/first.bin"}},
        FileSwitchCase{"SelectionOneReadsTheSecondByBaseName",
                       1,
                       Stored::kAbsent,
                       Stored::kByBaseName,
                       FileBytes('2'),
                       {"Successfully loaded: second.bin"}},
        FileSwitchCase{"SelectionZeroLeavesThePresentSecondAlone",
                       0,
                       Stored::kByBaseName,
                       Stored::kAtItsPath,
                       FileBytes('1'),
                       {"Successfully loaded: first.bin"}},
        FileSwitchCase{"SelectionOneLeavesThePresentFirstAlone",
                       1,
                       Stored::kAtItsPath,
                       Stored::kAtItsPath,
                       FileBytes('2'),
                       {"Successfully loaded: kit/modules/velmora/second.bin"}},
        FileSwitchCase{"SelectedFileMissingGivesEmptyContents",
                       0,
                       Stored::kAbsent,
                       Stored::kAtItsPath,
                       "",
                       {}}),
    [](const ::testing::TestParamInfo<FileSwitchCase>& info) {
      // GoogleTest allows only letters, digits and underscores here, and each name must be unique
      // within the suite.
      return std::string(info.param.name);
    });

TEST(LocalFileContentsTest, ReadsEveryPathInBothModes) {
  ScratchBundle bundle;
  bundle.Store("data/relative.bin", Stored::kAtItsPath, FileBytes('r'));
  bundle.Store("absolute.bin", Stored::kAtItsPath, FileBytes('a'));
  const std::string absolute = bundle.path() + "/absolute.bin";
  for (bool text_mode : {false, true}) {
    SCOPED_TRACE(text_mode ? "text mode" : "binary mode");
    // The capture and the runner are new for each mode, so the second pass starts without the
    // messages and packets of the first.
    GlogInfoCapture log;
    GraphRunner runner;
    const std::string config = absl::StrCat(
        "node { calculator: \"LocalFileContentsCalculator\""
        " input_side_packet: \"FILE_PATH:0:first\""
        " input_side_packet: \"FILE_PATH:1:second\""
        " output_side_packet: \"CONTENTS:0:first_contents\""
        " output_side_packet: \"CONTENTS:1:second_contents\""
        " options { [kit.LocalFileContentsCalculatorOptions.ext] { text_mode: ",
        text_mode ? "true" : "false", " } } }\n",
        SidePacketAsStream("first_contents", "first_stream"),
        SidePacketAsStream("second_contents", "second_stream"));
    ASSERT_TRUE(
        runner
            .Run(config, {"first_stream", "second_stream"},
                 {{"first", MakePacket<std::string>(absolute)},
                  {"second", MakePacket<std::string>("data/relative.bin")}})
            .ok());
    // The same bytes are expected in both modes: text mode may neither translate CR LF nor stop at
    // a NUL. The two tags, 'a' and 'r', also show that each FILE_PATH index feeds the CONTENTS of
    // the same index.
    EXPECT_THAT(runner.Values<std::string>("first_stream"),
                ElementsAre(FileBytes('a')));
    EXPECT_THAT(runner.Values<std::string>("second_stream"),
                ElementsAre(FileBytes('r')));
    // The absolute path is used as it is: only the relative one is looked up.
    EXPECT_THAT(log.lines(),
                ElementsAre("Successfully loaded: data/relative.bin"));
  }
}

// The three port lists break the pairing in different ways: no CONTENTS at all, two FILE_PATH
// against one CONTENTS, and a complete pair with an extra output beside it.
TEST(LocalFileContentsTest, RefusesUnpairedPorts) {
  for (const char* ports :
       {"input_side_packet: \"FILE_PATH:path\"",
        "input_side_packet: \"FILE_PATH:0:a\" input_side_packet: "
        "\"FILE_PATH:1:b\" output_side_packet: \"CONTENTS:0:c\"",
        "input_side_packet: \"FILE_PATH:path\" output_side_packet: "
        "\"CONTENTS:contents\" output_side_packet: \"EXTRA:extra\""}) {
    SCOPED_TRACE(ports);
    GraphRunner runner;
    absl::Status status = runner.Initialize(
        absl::StrCat("node { calculator: \"LocalFileContentsCalculator\" ",
                     ports, " }"),
        {});
    // An OK status has an empty message, so this also fails if Initialize accepts the ports.
    EXPECT_THAT(status.message(), HasSubstr("one CONTENTS output side packet"));
  }
}

}  // namespace
}  // namespace kit::testing
