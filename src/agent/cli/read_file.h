// Reading one profile file of any kind the client knows (the native text
// format, callgrind, XHProf, V8 CPU profiles) into a profile: the reader
// that the upload and convert commands share.
//
// Every kind goes through its bounded reader; a file that none of them
// recognises is refused. A callgrind file gets the "request-start" header
// from its modification time, and its reading draws a progress line.
//
// Thread safety: one call reads one file into one profile; calls on
// different profiles may run at once.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "agent/graph/profile.h"
#include "base/error.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::cli {

// The shortest time between two draws of the progress line.
inline constexpr auto kReadProgressInterval = std::chrono::milliseconds(100);

// Reads the file `name` into `profile`. `index` (from 1) and `count` number
// the named files in the progress line "Processing i/n: ", which is drawn on
// `progress` (the command's choice of stream) while a callgrind file is read.
Error ReadFile(log::Logger& logger, std::ostream& progress, const std::string& name, graph::Profile& profile,
               int index, int count);

// A reader that draws the progress of reading `in` (of `total` bytes) on
// `out` with a progress drawer: when the first read starts, after the first
// read that returns data, then after a read that returns data once
// `interval` has passed since the last draw; at the end of the stream a
// last time, followed by a line feed.
std::unique_ptr<std::istream> NewProgressReader(std::istream& in, int64_t total, std::string prefix,
                                                std::ostream& out,
                                                std::chrono::steady_clock::duration interval = kReadProgressInterval);

}  // namespace moonquill::agent::cli
