// The reader of the callgrind profile format (written by valgrind's callgrind
// tool and by Xdebug's profiler): `DecodeValgrindReader`.
//
// Positions, name compression ("fn=(12) name" defines id 12 of its table,
// "fn=(12)" uses it), call lines and summaries. Cost lines start with the
// position columns the "positions:" line names ("instr", "bb", "line"; none
// named is "line"), each absolute (decimal or "0x" hexadecimal) or relative
// to the last cost line's ("+N", "-N", "*"); a call's target position after
// its count has the same columns. A call's cost is the cost line right
// after its "calls=" line; the other cost lines of a block are the
// function's own. Jumps ("jump=", "jcnd=", with "jfi="/"jfn=") are no
// calls: the line after one is its source position and counts nothing. An
// error that comes from a line names it ("Line 12: ..."). Inclusive costs
// accumulate on the caller.
//
// The root is the uncalled node with callees that costs most (in a file
// whose calls all form cycles, the node with callees that costs most; in a
// file without calls, the uncalled node that costs most); the root of roots'
// edge to it carries the file's summary (or the root's inclusive cost) with
// ct 1. That holds for a file of one part and at most one function run
// without a call. A file of several parts (valgrind's --combine-dumps=yes,
// Xdebug's profiler_append=1; a part opens with a "version:", "creator:",
// "cmd:", "pid:", "thread:" or "part:" line after a part's body) costs what
// its parts do together: each part's "totals:" line, else its "summary:"
// line, summed, and no less than what its root's calls carry. A file whose
// program ran several functions without a call (nothing calls them: the
// entries of processes, Xdebug's shutdown functions and destructors; or,
// in valgrind's files, their costs pass what the calls into them carry: a
// thread starts inside clone, which its parent called) has kProgramNode
// for its root, which calls each of them with what it cost so.
//
// A file valgrind wrote (its "creator: callgrind-" line) ends every part
// with a "totals:" line: without one at its end the file was cut short,
// which is an error (kErrCutShort); files of other writers need none. So
// is a file that begins with valgrind's first line "# callgrind format" and
// ends before any "creator:" or "events:" line: cut in its header.
//
// Lines are read in chunks and taken apart by hand (no regular expression
// per line), so large files (hundreds of MB) read at disk speed.
//
// Thread safety: none beyond the profile's own; one profile per call.
#pragma once

#include <cstddef>
#include <istream>
#include <string_view>

#include "agent/graph/profile.h"
#include "base/error.h"

namespace moonquill::agent::graph {

// The longest callgrind line accepted; real ones are far shorter.
inline constexpr size_t kMaxCallgrindLineBytes = size_t{1} << 20;
// A file or function name may be as long as its line: demangled C++ names
// run to tens of kilobytes. A node's name holds its function and its file
// escaped (up to three times as long), and every function of a file repeats
// the file's name, so names multiply: a file may pair a long file name with
// many functions, or many files with many functions, in a few bytes a pair.
// Each call is written with both its names, so a long name calling or
// called from many functions is written many times. So the names of all
// nodes a read makes and those of its calls (the caller's and the callee's
// of each, as they are written) take together at most
// kCallgrindNameBytesPerByte bytes per byte read so far, beyond a first
// kCallgrindNameAllowance; more ends the read with kErrNamesTooLarge, naming
// the line. Real files stay far below: their node names take a fourth of
// their size or less, and their calls repeat.
inline constexpr size_t kCallgrindNameBytesPerByte = 16;
inline constexpr size_t kCallgrindNameAllowance = size_t{16} << 20;
extern const Error kErrNamesTooLarge;  // "Names too large"
// A file valgrind wrote whose last part lacks the "totals:" line that ends
// every part it writes, or whose last line lacks its line feed.
extern const Error kErrCutShort;  // "File cut short"

// The root of a profile whose program ran several functions without a
// call (threads, functions run after a script's end, files of several
// threads merged): a virtual node, named like the pruner's, that calls
// each of them with what it cost so, ct 1, so that every function keeps
// its own cost and the root's edge carries the whole program.
inline constexpr std::string_view kProgramNode = "@program";

// Reads the stream into the profile. On success the graph holds the calls
// over the dimensions "ct" followed by the events of the "events:" line,
// the headers "cost-dimensions" (those names) and "graph-root-id" (the root,
// possibly empty) are set, and "_server" is "argv[0]=<cmd>" when the file
// names its command and the header is not set yet. On an error those
// headers are not set and the graph keeps what was read before it.
Error DecodeValgrindReader(std::istream& in, Profile& profile);

}  // namespace moonquill::agent::graph
