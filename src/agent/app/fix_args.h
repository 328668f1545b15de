// Reordering of the client's command line, so that its flags may stand
// anywhere: every argument that names one of the set's flags (an alias
// turned into its flag name) moves to the front with its value, then comes
// the command word, then everything else in the order given. Under "run",
// nothing after the program's name is moved; nothing after "--" is moved.
//
// Thread safety: reads the flag set only.
#pragma once

#include <string>
#include <vector>

#include "agent/app/flag_set.h"

namespace moonquill::agent::app {

// Never fails. `command_names` only counts for membership.
std::vector<std::string> FixArgs(const std::vector<std::string>& args, const std::vector<std::string>& command_names,
                                 const FlagSet& set);

}  // namespace moonquill::agent::app
