// graph_text_to_binary: converts a graph configuration written as a text
// proto (a CalculatorGraphConfig) into the wire form that ships in a bundle.
//
//   graph_text_to_binary INPUT.pbtxt OUTPUT.binarypb
//
// Linked with the library, so the option extensions of every registered
// stage are known to the parser. A text that does not parse, or names an
// unknown field or extension, fails with its line and column and writes
// nothing.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/text_format.h"
#include "kit/framework/calculator.pb.h"

namespace {

class PrintingErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  explicit PrintingErrorCollector(std::string path) : path_(std::move(path)) {}
  void AddError(int line, int column, const std::string& message) override {
    std::cerr << path_ << ":" << line + 1 << ":" << column + 1 << ": "
              << message << "\n";
  }
  void AddWarning(int line, int column, const std::string& message) override {
    std::cerr << path_ << ":" << line + 1 << ":" << column + 1
              << ": warning: " << message << "\n";
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: graph_text_to_binary INPUT.pbtxt OUTPUT.binarypb\n";
    return 2;
  }
  const std::string input_path = argv[1];
  const std::string output_path = argv[2];

  std::ifstream input(input_path, std::ios::binary);
  if (!input) {
    std::cerr << input_path << ": cannot be read\n";
    return 1;
  }
  std::stringstream text;
  text << input.rdbuf();

  kit::CalculatorGraphConfig config;
  PrintingErrorCollector errors(input_path);
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text.str(), &config)) return 1;

  std::string wire;
  if (!config.SerializeToString(&wire)) {
    std::cerr << input_path << ": cannot be serialised\n";
    return 1;
  }
  // Written under a temporary name first, so a failed write leaves no
  // half-written resource behind.
  const std::string partial_path = output_path + ".partial";
  {
    std::ofstream output(partial_path, std::ios::binary | std::ios::trunc);
    output.write(wire.data(), static_cast<std::streamsize>(wire.size()));
    if (!output) {
      std::cerr << partial_path << ": cannot be written\n";
      std::remove(partial_path.c_str());
      return 1;
    }
  }
  if (std::rename(partial_path.c_str(), output_path.c_str()) != 0) {
    std::cerr << output_path << ": cannot be written\n";
    std::remove(partial_path.c_str());
    return 1;
  }
  return 0;
}
