#include "kit/framework/subgraph_expansion.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "kit/framework/calculator_registry.h"
#include "kit/framework/subgraph.h"
#include "kit/framework/tag_map.h"

namespace kit {
namespace {

using Node = CalculatorGraphConfig::Node;
using Entries = google::protobuf::RepeatedPtrField<std::string>;

// Subgraphs nested deeper than this are refused (a definition that keeps
// producing new nested subgraphs would otherwise never end).
constexpr int kMaxDepth = 64;

// (tag, index) -> name of one entry list, with untagged indexes resolved.
absl::StatusOr<std::map<std::pair<std::string, int>, std::string>> ParsePorts(
    const Entries& entries, const char* what, const std::string& owner) {
  std::map<std::pair<std::string, int>, std::string> ports;
  int next_untagged = 0;
  for (const std::string& entry : entries) {
    absl::StatusOr<TagIndexName> parsed = ParseTagIndexName(entry);
    if (!parsed.ok()) {
      return absl::Status(parsed.status().code(),
                          absl::StrCat(parsed.status().message(), " (", what,
                                       " of ", owner, ")"));
    }
    if (parsed->index == -1) parsed->index = next_untagged++;
    if (!ports.emplace(std::make_pair(parsed->tag, parsed->index), parsed->name)
             .second) {
      return absl::InvalidArgumentError(
          absl::StrCat("Entry \"", entry, "\" repeats a tag and index (", what,
                       " of ", owner, ")."));
    }
  }
  return ports;
}

// Lower-case, name-safe form of a node's name for prefixing inner names.
std::string PrefixBase(const Node& node) {
  std::string base = node.name().empty() ? node.calculator() : node.name();
  base = absl::AsciiStrToLower(base);
  for (char& c : base) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      c = '_';
    }
  }
  if (base.empty() || (base[0] >= '0' && base[0] <= '9')) {
    base = "_" + base;
  }
  return base;
}

struct Renaming {
  std::string prefix;
  // Inner name -> enclosing name, for the ports the calling node connects.
  std::map<std::string, std::string> streams;
  std::map<std::string, std::string> side_packets;
  // Inner names of the subgraph inputs the calling node leaves unconnected.
  std::set<std::string> removed_streams;
  std::set<std::string> removed_side_packets;

  std::string Stream(const std::string& name) const {
    auto it = streams.find(name);
    return it != streams.end() ? it->second : absl::StrCat(prefix, "__", name);
  }
  std::string SidePacket(const std::string& name) const {
    auto it = side_packets.find(name);
    return it != side_packets.end() ? it->second
                                    : absl::StrCat(prefix, "__", name);
  }
};

// Matches the calling node's entries with the subgraph's declared ports.
absl::Status MatchPorts(const Entries& outer_entries,
                        const Entries& inner_entries, const char* what,
                        const std::string& subgraph_type, bool is_input,
                        std::map<std::string, std::string>* renamed,
                        std::set<std::string>* removed) {
  absl::StatusOr<std::map<std::pair<std::string, int>, std::string>> outer =
      ParsePorts(outer_entries, what,
                 absl::StrCat("the node of subgraph \"", subgraph_type, "\""));
  if (!outer.ok()) return outer.status();
  absl::StatusOr<std::map<std::pair<std::string, int>, std::string>> inner =
      ParsePorts(inner_entries, what,
                 absl::StrCat("subgraph \"", subgraph_type, "\""));
  if (!inner.ok()) return inner.status();
  for (const auto& [tag_index, outer_name] : *outer) {
    auto it = inner->find(tag_index);
    if (it == inner->end()) {
      bool tag_known = false;
      for (const auto& [inner_tag_index, unused] : *inner) {
        tag_known = tag_known || inner_tag_index.first == tag_index.first;
      }
      if (!tag_known) {
        return absl::InvalidArgumentError(
            absl::StrCat("Tag \"", tag_index.first,
                         "\" does not exist in the subgraph config."));
      }
      return absl::InvalidArgumentError(absl::StrCat(
          "Index ", tag_index.second, " of tag \"", tag_index.first,
          "\" does not exist in the subgraph config."));
    }
    auto [pos, inserted] = renamed->emplace(it->second, outer_name);
    if (!inserted && pos->second != outer_name) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Subgraph \"", subgraph_type, "\" uses the name \"", it->second,
          "\" for two ports that the calling node connects differently."));
    }
  }
  if (is_input) {
    for (const auto& [tag_index, inner_name] : *inner) {
      if (outer->find(tag_index) == outer->end() &&
          renamed->find(inner_name) == renamed->end()) {
        removed->insert(inner_name);
      }
    }
  }
  return absl::OkStatus();
}

// Rewrites one entry list of an inner node. Entries naming a removed input
// are dropped; their (tag, index) is reported in `dropped`.
absl::Status RewriteEntries(
    Entries* entries, const std::set<std::string>* removed,
    const std::function<std::string(const std::string&)>& rename,
    std::set<std::pair<std::string, int>>* dropped) {
  Entries rewritten;
  int next_untagged = 0;
  for (const std::string& entry : *entries) {
    absl::StatusOr<TagIndexName> parsed = ParseTagIndexName(entry);
    if (!parsed.ok()) return parsed.status();
    bool untagged = parsed->index == -1;
    if (untagged) parsed->index = next_untagged++;
    if (removed != nullptr && removed->count(parsed->name) > 0) {
      if (dropped != nullptr) dropped->emplace(parsed->tag, parsed->index);
      continue;
    }
    std::string name = rename(parsed->name);
    if (untagged) {
      *rewritten.Add() = name;
    } else {
      *rewritten.Add() = FormatTagIndexName(parsed->tag, parsed->index, name);
    }
  }
  *entries = std::move(rewritten);
  return absl::OkStatus();
}

absl::Status RewriteInnerNode(const Renaming& renaming, Node* node) {
  std::set<std::pair<std::string, int>> dropped_inputs;
  auto stream = [&](const std::string& n) { return renaming.Stream(n); };
  auto side = [&](const std::string& n) { return renaming.SidePacket(n); };
  absl::Status status =
      RewriteEntries(node->mutable_input_stream(), &renaming.removed_streams,
                     stream, &dropped_inputs);
  if (status.ok()) {
    status =
        RewriteEntries(node->mutable_output_stream(), nullptr, stream, nullptr);
  }
  if (status.ok()) {
    status = RewriteEntries(node->mutable_input_side_packet(),
                            &renaming.removed_side_packets, side, nullptr);
  }
  if (status.ok()) {
    status = RewriteEntries(node->mutable_output_side_packet(), nullptr, side,
                            nullptr);
  }
  if (!status.ok()) return status;
  if (!dropped_inputs.empty()) {
    google::protobuf::RepeatedPtrField<InputStreamInfo> kept;
    for (const InputStreamInfo& info : node->input_stream_info()) {
      absl::StatusOr<std::pair<std::string, int>> tag_index =
          ParseTagIndex(info.tag_index());
      if (tag_index.ok() && dropped_inputs.count(*tag_index) > 0) continue;
      *kept.Add() = info;
    }
    *node->mutable_input_stream_info() = std::move(kept);
  }
  std::string inner_name =
      node->name().empty() ? node->calculator() : node->name();
  node->set_name(absl::StrCat(renaming.prefix, "__", inner_name));
  return absl::OkStatus();
}

absl::StatusOr<std::vector<Node>> ExpandNode(const Node& calling_node,
                                             const std::string& prefix) {
  const std::string& type = calling_node.calculator();
  absl::StatusOr<SubgraphFactory> factory =
      SubgraphRegistry::Get().Lookup(type);
  if (!factory.ok()) return factory.status();
  std::unique_ptr<Subgraph> subgraph = (*factory)();
  if (subgraph == nullptr) {
    return absl::InternalError(
        absl::StrCat("The factory of subgraph \"", type, "\" made nothing."));
  }
  absl::StatusOr<CalculatorGraphConfig> config =
      subgraph->GetConfig(calling_node);
  if (!config.ok()) return config.status();

  Renaming renaming;
  renaming.prefix = prefix;
  absl::Status status = MatchPorts(
      calling_node.input_stream(), config->input_stream(), "input_stream", type,
      /*is_input=*/true, &renaming.streams, &renaming.removed_streams);
  if (status.ok()) {
    status = MatchPorts(calling_node.output_stream(), config->output_stream(),
                        "output_stream", type, /*is_input=*/false,
                        &renaming.streams, nullptr);
  }
  if (status.ok()) {
    status = MatchPorts(calling_node.input_side_packet(),
                        config->input_side_packet(), "input_side_packet", type,
                        /*is_input=*/true, &renaming.side_packets,
                        &renaming.removed_side_packets);
  }
  if (status.ok()) {
    status =
        MatchPorts(calling_node.output_side_packet(),
                   config->output_side_packet(), "output_side_packet", type,
                   /*is_input=*/false, &renaming.side_packets, nullptr);
  }
  if (!status.ok()) return status;

  std::vector<Node> nodes;
  nodes.reserve(config->node_size());
  for (const Node& inner : config->node()) {
    Node node = inner;
    status = RewriteInnerNode(renaming, &node);
    if (!status.ok()) {
      return absl::Status(
          status.code(),
          absl::StrCat(status.message(), " (in subgraph \"", type, "\")"));
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

absl::Status ExpandSubgraphs(CalculatorGraphConfig* config) {
  // Each node carries the chain of subgraph types it came from.
  std::vector<std::vector<std::string>> chains(config->node_size());
  std::set<std::string> used_prefixes;
  bool expanded_any = true;
  while (expanded_any) {
    expanded_any = false;
    google::protobuf::RepeatedPtrField<Node> result;
    std::vector<std::vector<std::string>> result_chains;
    for (int i = 0; i < config->node_size(); ++i) {
      const Node& node = config->node(i);
      const std::string& type = node.calculator();
      if (CalculatorRegistry::Get().IsRegistered(type) ||
          !SubgraphRegistry::Get().IsRegistered(type)) {
        *result.Add() = node;
        result_chains.push_back(chains[i]);
        continue;
      }
      std::vector<std::string> chain = chains[i];
      for (const std::string& outer : chain) {
        if (outer == type) {
          chain.push_back(type);
          return absl::InvalidArgumentError(absl::StrCat(
              "Subgraph \"", type,
              "\" contains itself: ", absl::StrJoin(chain, " -> "), "."));
        }
      }
      if (static_cast<int>(chain.size()) >= kMaxDepth) {
        return absl::InvalidArgumentError(
            absl::StrCat("Subgraphs are nested more than ", kMaxDepth,
                         " deep at \"", type, "\"."));
      }
      chain.push_back(type);
      // Prefixes are unique among expansions, so the inner names of two
      // expansions never meet.
      std::string base = PrefixBase(node);
      std::string prefix = base;
      for (int n = 2; used_prefixes.count(prefix) > 0; ++n) {
        prefix = absl::StrCat(base, "_", n);
      }
      used_prefixes.insert(prefix);
      absl::StatusOr<std::vector<Node>> inner = ExpandNode(node, prefix);
      if (!inner.ok()) return inner.status();
      for (Node& inner_node : *inner) {
        *result.Add() = std::move(inner_node);
        result_chains.push_back(chain);
      }
      expanded_any = true;
    }
    *config->mutable_node() = std::move(result);
    chains = std::move(result_chains);
  }
  return absl::OkStatus();
}

}  // namespace kit
