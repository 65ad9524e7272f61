#include "kit/framework/calculator_graph.h"

namespace kit {

struct CalculatorGraph::Impl {};

CalculatorGraph::CalculatorGraph() : impl_(std::make_unique<Impl>()) {}
CalculatorGraph::~CalculatorGraph() = default;

absl::Status CalculatorGraph::Initialize(const CalculatorGraphConfig&) {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
bool CalculatorGraph::IsInitialized() const { return false; }
const CalculatorGraphConfig& CalculatorGraph::Config() const {
  return CalculatorGraphConfig::default_instance();
}
absl::Status CalculatorGraph::ObserveOutputStream(
    const std::string&, std::function<absl::Status(const Packet&)>) {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
absl::Status CalculatorGraph::SetServiceObjectInternal(GraphServiceBase,
                                                       std::shared_ptr<void>) {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
std::shared_ptr<void> CalculatorGraph::GetServiceObjectInternal(
    const std::string&, std::type_index) const {
  return nullptr;
}
absl::Status CalculatorGraph::SetExecutor(const std::string&,
                                          std::shared_ptr<Executor>) {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
void CalculatorGraph::SetGraphInputStreamAddMode(GraphInputStreamAddMode) {}
CalculatorGraph::GraphInputStreamAddMode
CalculatorGraph::GetGraphInputStreamAddMode() const {
  return GraphInputStreamAddMode::kWaitTillNotFull;
}
absl::Status CalculatorGraph::StartRun(const std::map<std::string, Packet>&) {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
absl::Status CalculatorGraph::AddPacketToInputStream(const std::string& name,
                                                     const Packet& packet) {
  return AddPacketToInputStream(name, Packet(packet));
}
absl::Status CalculatorGraph::AddPacketToInputStream(const std::string&,
                                                     Packet&&) {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
absl::Status CalculatorGraph::CloseInputStream(const std::string&) {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
absl::Status CalculatorGraph::CloseAllInputStreams() {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
void CalculatorGraph::Cancel() {}
absl::Status CalculatorGraph::WaitUntilDone() {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
absl::Status CalculatorGraph::WaitUntilIdle() {
  return absl::UnimplementedError("CalculatorGraph is being written.");
}
bool CalculatorGraph::HasError() const { return false; }
absl::Status CalculatorGraph::GetCombinedErrors() const {
  return absl::OkStatus();
}

}  // namespace kit
