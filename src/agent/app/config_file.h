// Writing a configuration file, which holds credentials (the daemon's server
// token, the client's token): through a temporary file in the same folder,
// with every write checked, synced and renamed over the target, so that a
// failure leaves the old file as it was.
//
// Thread safety: plain functions; two writers of the same path at once end
// with one of the two files, never a mix.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill::agent::app {

// Where a write failed, for the message the caller shows.
enum class WriteStage {
  kFolder,  // creating the folder
  kOpen,    // creating the temporary file
  kWrite,   // writing, syncing, closing or renaming
};

struct WriteFileError {
  WriteStage stage = WriteStage::kWrite;
  Error err;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Creates the missing folders of `path` with `dir_mode`, then replaces the
// file with `content`. The new file gets `file_mode`, narrowed further to
// the old file's permissions when one exists (a looser old mode is not
// kept), and the old file's owner and group when the process may set them.
// A symbolic link is followed: the file it names is replaced. A device or a
// pipe is refused at the kOpen stage and left alone.
WriteFileError WriteFileAtomically(const std::string& path, std::string_view content, unsigned dir_mode,
                                   unsigned file_mode);

// The folder part of a path: "." for a bare name, "/" for a file at the root.
std::string DirName(const std::string& path);

}  // namespace moonquill::agent::app
