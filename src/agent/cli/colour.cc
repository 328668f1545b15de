#include "agent/cli/colour.h"

#include <unistd.h>

#include <atomic>
#include <iostream>

#include "agent/app/streams.h"

namespace moonquill::agent::cli {

namespace {

std::atomic<ColourMode> mode{ColourMode::kAuto};

std::string_view Code(Colour c) {
  switch (c) {
    case Colour::kRed:
      return "\x1b[31m";
    case Colour::kGreen:
      return "\x1b[32m";
    case Colour::kYellow:
      return "\x1b[33m";
    case Colour::kBlue:
      return "\x1b[34m";
    case Colour::kNone:
      break;
  }
  return "";
}

}  // namespace

void SetColourMode(ColourMode m) { mode.store(m); }

bool Colourful(const std::ostream& out) {
  switch (mode.load()) {
    case ColourMode::kAlways:
      return true;
    case ColourMode::kNever:
      return false;
    case ColourMode::kAuto:
      break;
  }
  // Descriptor 1 may stand for standard error under -json; isatty tells.
  if (&out == &std::cout) return ::isatty(STDOUT_FILENO) == 1;
  if (&out == &std::cerr || &out == &std::clog) return ::isatty(STDERR_FILENO) == 1;
  return false;
}

std::string Paint(const std::ostream& out, Colour colour, std::string_view text) {
  if (colour == Colour::kNone || !Colourful(out)) return std::string(text);
  std::string s(Code(colour));
  s += text;
  s += "\x1b[0m";
  return s;
}

}  // namespace moonquill::agent::cli
