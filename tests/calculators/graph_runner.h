// Helpers for running small graphs in the stage tests: text configurations,
// collected output streams, and side packets read back through
// KitInternalSidePacketToPacketStreamCalculator.
#ifndef VELMORA_TESTS_CALCULATORS_GRAPH_RUNNER_H_
#define VELMORA_TESTS_CALCULATORS_GRAPH_RUNNER_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "kit/framework/calculator.pb.h"
#include "kit/framework/calculator_graph.h"
#include "kit/framework/packet.h"

namespace kit::testing {

inline CalculatorGraphConfig ParseGraph(const std::string& text) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

// One graph run: observes the named streams from Initialize on and keeps
// their packets (thread-safe; the graph's workers deliver them).
class GraphRunner {
 public:
  absl::Status Initialize(const std::string& config_text,
                          const std::vector<std::string>& observed) {
    absl::Status status = graph_.Initialize(ParseGraph(config_text));
    if (!status.ok()) return status;
    for (const std::string& stream : observed) {
      status = graph_.ObserveOutputStream(
          stream, [this, stream](const Packet& packet) {
            std::lock_guard<std::mutex> lock(mutex_);
            packets_[stream].push_back(packet);
            return absl::OkStatus();
          });
      if (!status.ok()) return status;
    }
    return absl::OkStatus();
  }

  absl::Status Start(const std::map<std::string, Packet>& side_packets = {}) {
    return graph_.StartRun(side_packets);
  }

  // Closes the inputs and waits for the run's status.
  absl::Status Finish() {
    absl::Status status = graph_.CloseAllInputStreams();
    absl::Status done = graph_.WaitUntilDone();
    return done.ok() ? status : done;
  }

  // Initialize, Start and Finish in one, for graphs without inputs.
  absl::Status Run(const std::string& config_text,
                   const std::vector<std::string>& observed,
                   const std::map<std::string, Packet>& side_packets = {}) {
    absl::Status status = Initialize(config_text, observed);
    if (status.ok()) status = Start(side_packets);
    if (status.ok()) status = Finish();
    return status;
  }

  std::vector<Packet> Packets(const std::string& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_[stream];
  }

  // The payloads of a stream's packets, which must all hold a T.
  template <class T>
  std::vector<T> Values(const std::string& stream) {
    std::vector<T> values;
    for (const Packet& packet : Packets(stream)) {
      EXPECT_TRUE(packet.Has<T>()) << packet.DebugString();
      if (packet.Has<T>()) values.push_back(packet.Get<T>());
    }
    return values;
  }

  // The timestamps of a stream's packets, as plain numbers.
  std::vector<int64_t> Timestamps(const std::string& stream) {
    std::vector<int64_t> timestamps;
    for (const Packet& packet : Packets(stream)) {
      timestamps.push_back(packet.Timestamp().Value());
    }
    return timestamps;
  }

  CalculatorGraph& graph() { return graph_; }

 private:
  CalculatorGraph graph_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Packet>> packets_;
};

// The node that turns side packet `side_packet` into stream `stream`.
inline std::string SidePacketAsStream(const std::string& side_packet,
                                      const std::string& stream) {
  return "node { calculator: \"KitInternalSidePacketToPacketStreamCalculator\""
         " input_side_packet: \"" +
         side_packet + "\" output_stream: \"" + stream + "\" }\n";
}

}  // namespace kit::testing

#endif  // VELMORA_TESTS_CALCULATORS_GRAPH_RUNNER_H_
