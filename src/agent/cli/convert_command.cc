// The convert command: reads profile files, transforms each with the
// specification's chain, merges them and writes the result in the native
// format to the regular output. It makes no call to the service.
#include <cerrno>

#include "agent/app/default_spec.h"
#include "agent/app/exit.h"
#include "agent/app/streams.h"
#include "agent/cli/commands.h"
#include "agent/cli/profile_files.h"
#include "agent/graph/native_format.h"
#include "agent/log/log.h"
#include "base/error_format.h"
#include "base/file.h"

namespace moonquill::agent::cli {

int cmdConvert(Config& config) {
  log::Logger& l = config.logger();
  const std::vector<std::string> files = fileArguments(config.Args);
  if (files.empty()) {
    l.Error("Error: No file provided on the command line");
    return app::kExitFailure;
  }
  if (int code = config.Validate()) return code;
  if (int code = checkFilesExist(files, l)) return code;

  app::DefaultSpec().SetPrunerRatio(config.PrunerRatio);
  auto spec = app::DefaultSpec().Load();
  auto tagger = spec->Tagger("php");
  auto chain = spec->Transformer();
  // The regular output carries the profile, so the progress of a callgrind
  // file goes to standard error.
  MergedFiles merged = readAndMerge(files, l, app::ErrorWriter(), chain, tagger.ok() ? *tagger : nullptr, true,
                                    "loading callgrind data from", "aggregating profile\n");
  if (merged.code) return merged.code;

  auto text = graph::Marshall(*merged.profile);
  if (!text.ok()) {
    l.Errorf("Error marshalling graph: {}\n", text.error());
    return app::kExitFailure;
  }
  std::ostream& out = app::OutputWriter();
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  out.flush();
  if (!out) {
    l.Error(PathErrorText("write", "/dev/stdout", errno));
    return app::kExitFailure;
  }
  return app::kExitSuccess;
}

std::unique_ptr<Command> NewConvertCommand(Config&) {
  auto c = std::make_unique<command>();
  c->name = "convert";
  c->description = "Read graphs and output the moonquill version to stdout";
  c->help = c->description;
  c->fn = cmdConvert;
  return c;
}

}  // namespace moonquill::agent::cli
