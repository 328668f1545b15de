#include "agent/cli/profile_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "agent/app/exit.h"
#include "agent/graph/callgrind_reader.h"
#include "agent/cli/read_file.h"
#include "agent/log/log.h"
#include "base/error_format.h"
#include "base/file.h"
#include "base/text.h"

namespace moonquill::agent::cli {

std::vector<std::string> fileArguments(const std::vector<std::string>& args) {
  if (args.size() < 2) return {};
  return std::vector<std::string>(args.begin() + 1, args.end());
}

// A file's name and the readers' errors, which quote what the file holds,
// are the file's texts: their control characters are shown (the readers'
// messages keep their own line ends).
int checkFilesExist(const std::vector<std::string>& files, log::Logger& logger) {
  for (const auto& name : files) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      logger.Errorf("Error stating '{}': {}\n", ForTerminal(name), ForTerminal(PathErrorText("stat", name, errno)));
      return app::kExitIOError;
    }
  }
  return app::kExitSuccess;
}

void countInclusiveAsCalled(graph::Graph& graph) {
  for (graph::Node& node : graph.nodes()) node.inclusive_cost = graph::Cost::Zero(graph.dimensions());
  for (graph::Node& node : graph.nodes()) {
    for (const graph::CalleeMap::Entry& edge : node.callees) edge.callee->inclusive_cost.Add(edge.cost);
  }
}

void joinRoots(graph::Profile& merged, const std::vector<std::string>& roots) {
  std::vector<std::string> distinct;
  for (const std::string& root : roots) {
    if (!root.empty() && std::find(distinct.begin(), distinct.end(), root) == distinct.end()) distinct.push_back(root);
  }
  graph::Node* top = merged.graph.FindNode("");
  if (distinct.size() < 2 || top == nullptr) return;
  const std::string program(graph::kProgramNode);
  for (const std::string& root : distinct) {
    if (root == program) continue;
    graph::Node* node = merged.graph.FindNode(root);
    const graph::Cost* edge = node == nullptr ? nullptr : top->callees.Find(*node);
    if (edge == nullptr) continue;
    // Graph::RemoveCall, with the entry itself gone: the root of roots
    // calls the program node only.
    graph::Cost cost = edge->Copy();
    top->callees.Erase(*node);
    node->inclusive_cost.Subtract(cost);
    --node->called;
    merged.graph.AddCall(program, root, cost, false);
    merged.graph.AddCall("", program, cost, false);
  }
  merged.graph.set_root_id(program);
  merged.header["graph-root-id"] = program;
}

MergedFiles readAndMerge(const std::vector<std::string>& files, log::Logger& logger, std::ostream& progress,
                         std::shared_ptr<const graph::Transformer> transformer,
                         std::shared_ptr<const graph::Tagger> tagger, bool transform, const char* loading_message,
                         const char* aggregating_message) {
  auto aggregate = std::make_unique<graph::Profile>(graph::NewProfile(transformer, tagger));
  const int count = static_cast<int>(files.size());
  std::vector<std::string> roots;
  for (int i = 0; i < count; ++i) {
    const std::string& name = files[i];
    logger.Debugln(loading_message, ForTerminal(name));
    graph::Profile profile = graph::NewProfile(transformer, tagger);
    if (Error err = ReadFile(logger, progress, name, profile, i + 1, count)) {
      logger.Errorf("Error parsing '{}': {}\n", ForTerminal(name), ForTerminalLines(err.message()));
      return {nullptr, app::kExitFailure};
    }
    logger.Debug(aggregating_message);
    roots.push_back(profile.graph.root_id());
    if (transform) {
      // The pruner judges each node as the agent would judge it in this
      // file's native form, as upload sends it.
      countInclusiveAsCalled(profile.graph);
      if (Error err = profile.Transform()) {
        logger.Error(ForTerminalLines(err.message()));
        return {nullptr, app::kExitFailure};
      }
    }
    // Files over different dimensions cannot be summed; refusing the merge
    // keeps a half-merged profile from going anywhere. A transformed file
    // brings only what it would write: what the pruner removed stays out.
    if (Error err = transform ? aggregate->AggregateLive(profile) : aggregate->Aggregate(profile)) {
      logger.Errorf("Error parsing '{}': {}\n", ForTerminal(name), ForTerminalLines(err.message()));
      return {nullptr, app::kExitFailure};
    }
  }
  joinRoots(*aggregate, roots);
  return {std::move(aggregate), app::kExitSuccess};
}

}  // namespace moonquill::agent::cli
