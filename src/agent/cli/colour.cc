/*
 * Decides whether text bound for a stream gets terminal colour, and wraps text in escape sequences
 * when it does. A process-wide mode set by SetColourMode can force colour on or off. In automatic
 * mode, Colourful requires three things: the stream is std::cout, std::cerr or std::clog; the
 * descriptor behind it is a terminal; and the environment does not refuse colour. Paint consults
 * Colourful on every call. TerminalColumns reuses the same descriptor lookup to ask the terminal
 * for its width.
 */
#include "agent/cli/colour.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "agent/app/streams.h"

namespace moonquill::agent::cli {

namespace {

// Atomic, so a mode stored on one thread is read whole on another; it starts in automatic
// detection.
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
  // kNone, and any value outside the listed enumerators, gives an empty escape.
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
  return TerminalDescriptor(out) >= 0 && EnvironmentAllowsColour();
}

bool EnvironmentAllowsColour() {
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset, so colour stays allowed.
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  // Only the exact value dumb refuses: an unset TERM allows colour, and so does dumber.
  return term == nullptr || std::string_view(term) != "dumb";
}

int TerminalDescriptor(const std::ostream& out) {
  // Descriptor 1 may stand for standard error under -json; isatty tells.
  int fd = -1;
  // Streams are matched by address, so any other stream object, such as an ostringstream, gives
  // -1.
  if (&out == &std::cout) fd = STDOUT_FILENO;
  if (&out == &std::cerr || &out == &std::clog) fd = STDERR_FILENO;
  return fd >= 0 && ::isatty(fd) == 1 ? fd : -1;
}

int TerminalColumns(const std::ostream& out) {
  int fd = TerminalDescriptor(out);
  struct winsize ws = {};
  // A stream with no terminal and a failing ioctl both give 0.
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string Paint(const std::ostream& out, Colour colour, std::string_view text) {
  // kNone returns the text before Colourful is even consulted.
  if (colour == Colour::kNone || !Colourful(out)) return std::string(text);
  std::string s(Code(colour));
  s += text;
  s += "\x1b[0m";
  return s;
}

}  // namespace moonquill::agent::cli
