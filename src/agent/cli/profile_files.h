// What the upload and convert commands do alike with the files they are
// given: check that each exists, then read them one after the other and
// merge them into one profile.
//
// Thread safety: both run on the command's main flow.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/graph/profile.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::graph {
class Tagger;
class Transformer;
}  // namespace moonquill::agent::graph

namespace moonquill::agent::cli {

// The command's file names: its arguments after the command word.
std::vector<std::string> fileArguments(const std::vector<std::string>& args);

// 0 when every file exists; else logs "Error stating '<name>': <error>"
// and gives 74.
int checkFilesExist(const std::vector<std::string>& files, log::Logger& logger);

// Gives each node of `graph` the inclusive cost the native reader gives it:
// what the edges into it carry, "ct" included, summed; the root of roots,
// which nothing calls, costs 0. A callgrind reader counts a call into its
// caller instead, which for costs that do not add up along the calls
// (Xdebug's memory: a function may free what its callees allocated) differs.
void countInclusiveAsCalled(graph::Graph& graph);

// Files of one program with roots of their own (valgrind's
// --separate-threads=yes writes a file per thread) hang from the program
// node (graph::kProgramNode, as a file's own top-level functions do), so
// that the merged profile's root carries them all: the root of roots'
// edges to the files' distinct roots (`roots`, in file order) move under
// it, and it becomes the root. Files of one root are left as they are.
void joinRoots(graph::Profile& merged, const std::vector<std::string>& roots);

// The files read and merged, each into a fresh profile with `transformer`
// and `tagger` that is transformed first when `transform` is set (its nodes
// judged by countInclusiveAsCalled, as the agent judges the same file sent
// by upload); then only what it would write is merged, never a node the
// pruner removed. A file that cannot be read or merged is logged as "Error
// parsing '<name>': <error>"; a failed transformation with the
// transformer's error. The merged files' roots are joined (joinRoots). Either gives 1 and no profile: nothing of the other
// files is kept. The callgrind progress line goes to `progress`.
struct MergedFiles {
  std::unique_ptr<graph::Profile> profile;
  int code = 0;
};
MergedFiles readAndMerge(const std::vector<std::string>& files, log::Logger& logger, std::ostream& progress,
                         std::shared_ptr<const graph::Transformer> transformer,
                         std::shared_ptr<const graph::Tagger> tagger, bool transform, const char* loading_message,
                         const char* aggregating_message);

}  // namespace moonquill::agent::cli
