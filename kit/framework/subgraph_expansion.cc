#include "kit/framework/subgraph_expansion.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "kit/framework/calculator_registry.h"
#include "kit/framework/subgraph.h"
#include "kit/framework/tag_map.h"
#include "platform/status_macros.h"

namespace kit {
namespace {

using Node = CalculatorGraphConfig::Node;
using Entries = google::protobuf::RepeatedPtrField<std::string>;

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
  VELMORA_ASSIGN_OR_RETURN(
      auto outer,
      ParsePorts(outer_entries, what,
                 absl::StrCat("the node of subgraph \"", subgraph_type, "\"")));
  VELMORA_ASSIGN_OR_RETURN(
      auto inner, ParsePorts(inner_entries, what,
                             absl::StrCat("subgraph \"", subgraph_type, "\"")));
  for (const auto& [tag_index, outer_name] : outer) {
    auto it = inner.find(tag_index);
    if (it == inner.end()) {
      bool tag_known = false;
      for (const auto& [inner_tag_index, unused] : inner) {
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
    for (const auto& [tag_index, inner_name] : inner) {
      if (outer.find(tag_index) == outer.end() &&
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
    VELMORA_ASSIGN_OR_RETURN(TagIndexName parsed, ParseTagIndexName(entry));
    bool untagged = parsed.index == -1;
    if (untagged) parsed.index = next_untagged++;
    if (removed != nullptr && removed->count(parsed.name) > 0) {
      if (dropped != nullptr) dropped->emplace(parsed.tag, parsed.index);
      continue;
    }
    std::string name = rename(parsed.name);
    if (untagged) {
      *rewritten.Add() = name;
    } else {
      *rewritten.Add() = FormatTagIndexName(parsed.tag, parsed.index, name);
    }
  }
  *entries = std::move(rewritten);
  return absl::OkStatus();
}

absl::Status RewriteInnerNode(const Renaming& renaming, Node* node) {
  std::set<std::pair<std::string, int>> dropped_inputs;
  auto stream = [&](const std::string& n) { return renaming.Stream(n); };
  auto side = [&](const std::string& n) { return renaming.SidePacket(n); };
  VELMORA_RETURN_IF_ERROR(RewriteEntries(node->mutable_input_stream(),
                                         &renaming.removed_streams, stream,
                                         &dropped_inputs));
  VELMORA_RETURN_IF_ERROR(
      RewriteEntries(node->mutable_output_stream(), nullptr, stream, nullptr));
  VELMORA_RETURN_IF_ERROR(RewriteEntries(node->mutable_input_side_packet(),
                                         &renaming.removed_side_packets, side,
                                         nullptr));
  VELMORA_RETURN_IF_ERROR(RewriteEntries(node->mutable_output_side_packet(),
                                         nullptr, side, nullptr));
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
  VELMORA_ASSIGN_OR_RETURN(SubgraphFactory factory,
                           SubgraphRegistry::Get().Lookup(type));
  std::unique_ptr<Subgraph> subgraph = factory();
  if (subgraph == nullptr) {
    return absl::InternalError(
        absl::StrCat("The factory of subgraph \"", type, "\" made nothing."));
  }
  VELMORA_ASSIGN_OR_RETURN(CalculatorGraphConfig config,
                           subgraph->GetConfig(calling_node));

  Renaming renaming;
  renaming.prefix = prefix;
  VELMORA_RETURN_IF_ERROR(MatchPorts(
      calling_node.input_stream(), config.input_stream(), "input_stream", type,
      /*is_input=*/true, &renaming.streams, &renaming.removed_streams));
  VELMORA_RETURN_IF_ERROR(MatchPorts(
      calling_node.output_stream(), config.output_stream(), "output_stream",
      type, /*is_input=*/false, &renaming.streams, nullptr));
  VELMORA_RETURN_IF_ERROR(
      MatchPorts(calling_node.input_side_packet(), config.input_side_packet(),
                 "input_side_packet", type, /*is_input=*/true,
                 &renaming.side_packets, &renaming.removed_side_packets));
  VELMORA_RETURN_IF_ERROR(
      MatchPorts(calling_node.output_side_packet(), config.output_side_packet(),
                 "output_side_packet", type, /*is_input=*/false,
                 &renaming.side_packets, nullptr));

  std::vector<Node> nodes;
  nodes.reserve(config.node_size());
  for (const Node& inner : config.node()) {
    Node node = inner;
    absl::Status status = RewriteInnerNode(renaming, &node);
    if (!status.ok()) {
      return absl::Status(
          status.code(),
          absl::StrCat(status.message(), " (in subgraph \"", type, "\")"));
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Gives every expansion a prefix no other expansion of the graph has: the
// node's base name when it is free, else the first free of base_2, base_3,
// ... Each base remembers where its last search ended (names are never
// freed, so every name before it is still taken), which keeps n expansions
// of one base at O(n) names tried in all.
class PrefixAllocator {
 public:
  explicit PrefixAllocator(ExpansionStats* stats) : stats_(stats) {}

  std::string Allocate(const std::string& base) {
    ++stats_->prefix_candidates;
    if (used_.insert(base).second) return base;
    int& next = next_suffix_.try_emplace(base, 2).first->second;
    while (true) {
      std::string candidate = absl::StrCat(base, "_", next++);
      ++stats_->prefix_candidates;
      if (used_.insert(candidate).second) return candidate;
    }
  }

 private:
  ExpansionStats* stats_;
  absl::flat_hash_set<std::string> used_;
  absl::flat_hash_map<std::string, int> next_suffix_;
};

// The chain of expansions a node came from, shared by all the nodes of one
// expansion: link i is the expansion of a `type` node with `options` (in
// wire form) inside link `parent` (-1 at the top).
struct ChainLink {
  std::string type;
  std::string options;
  int parent;
  int depth;
};

// A node that repeats an enclosing expansion, same type and same options,
// would expand into itself for ever. A type may nest inside itself with
// other options (a switch whose channel holds a subgraph that uses a switch
// itself); such nesting ends, since each level's options are part of the
// level above, and the depth bound stops any that would not.
bool RepeatsAnEnclosingExpansion(const std::vector<ChainLink>& links, int chain,
                                 const std::string& type,
                                 const std::string& options) {
  for (int at = chain; at >= 0; at = links[at].parent) {
    if (links[at].type == type && links[at].options == options) return true;
  }
  return false;
}

absl::Status ChainError(const std::vector<ChainLink>& links, int chain,
                        const std::string& type) {
  std::vector<std::string> names = {type};
  for (int at = chain; at >= 0; at = links[at].parent) {
    names.push_back(links[at].type);
  }
  std::reverse(names.begin(), names.end());
  return absl::InvalidArgumentError(
      absl::StrCat("Subgraph \"", type,
                   "\" contains itself: ", absl::StrJoin(names, " -> "), "."));
}

absl::Status TooManyNodes(const std::string& type) {
  return absl::ResourceExhaustedError(absl::StrCat(
      "Expanding subgraph \"", type, "\" would give the graph more than ",
      kMaxGraphNodes, " nodes, the most a graph may have."));
}

}  // namespace

absl::Status ExpandSubgraphs(CalculatorGraphConfig* config,
                             ExpansionStats* stats) {
  ExpansionStats local_stats;
  if (stats == nullptr) stats = &local_stats;
  *stats = ExpansionStats();
  if (config->node_size() > kMaxGraphNodes) {
    return absl::ResourceExhaustedError(
        absl::StrCat("The graph has ", config->node_size(),
                     " nodes; a graph may have at most ", kMaxGraphNodes, "."));
  }
  // Each node's chain of subgraph types, as an index into `links` (-1 for
  // the nodes of the configuration itself).
  std::vector<ChainLink> links;
  std::vector<int> chains(config->node_size(), -1);
  PrefixAllocator prefixes(stats);
  bool expanded_any = true;
  while (expanded_any) {
    expanded_any = false;
    google::protobuf::RepeatedPtrField<Node> result;
    std::vector<int> result_chains;
    result_chains.reserve(config->node_size());
    for (int i = 0; i < config->node_size(); ++i) {
      Node& node = *config->mutable_node(i);
      const std::string& type = node.calculator();
      if (CalculatorRegistry::Get().IsRegistered(type) ||
          !SubgraphRegistry::Get().IsRegistered(type)) {
        result.Add()->Swap(&node);
        result_chains.push_back(chains[i]);
        continue;
      }
      const int chain = chains[i];
      std::string options = node.options().SerializeAsString();
      if (RepeatsAnEnclosingExpansion(links, chain, type, options)) {
        return ChainError(links, chain, type);
      }
      const int depth = chain < 0 ? 0 : links[chain].depth;
      if (depth >= kMaxSubgraphDepth) {
        return absl::InvalidArgumentError(
            absl::StrCat("Subgraphs are nested more than ", kMaxSubgraphDepth,
                         " deep at \"", type, "\"."));
      }
      // Prefixes are unique among expansions, so the inner names of two
      // expansions never meet.
      const std::string prefix = prefixes.Allocate(PrefixBase(node));
      VELMORA_ASSIGN_OR_RETURN(std::vector<Node> inner,
                               ExpandNode(node, prefix));
      // The nodes kept so far, this expansion's, and those still to come.
      const int64_t total = static_cast<int64_t>(result.size()) +
                            static_cast<int64_t>(inner.size()) +
                            (config->node_size() - i - 1);
      if (total > kMaxGraphNodes) return TooManyNodes(type);
      links.push_back(ChainLink{type, std::move(options), chain, depth + 1});
      const int inner_chain = static_cast<int>(links.size()) - 1;
      for (Node& inner_node : inner) {
        result.Add()->Swap(&inner_node);
        result_chains.push_back(inner_chain);
      }
      ++stats->expansions;
      expanded_any = true;
    }
    *config->mutable_node() = std::move(result);
    chains = std::move(result_chains);
  }
  return absl::OkStatus();
}

}  // namespace kit
