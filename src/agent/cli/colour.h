// Console colours of the client's texts: links green, metric labels blue,
// growth red, shrinkage green, notices yellow. A text is coloured only when
// the stream it goes to is a terminal and the environment does not refuse
// colours (NO_COLOR set to a non-empty value, as no-color.org has it, or
// TERM=dumb); the colour is reset after it. Also which terminal a stream
// writes to, and its width.
//
// Thread safety: the mode is a start-up (or test) setting; the rest reads
// the environment and the terminal, which start-up code alone changes.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace moonquill::agent::cli {

enum class Colour { kNone, kRed, kGreen, kYellow, kBlue };

enum class ColourMode {
  kAuto,    // when the stream is the process's standard output or error on a terminal
  kAlways,  // tests
  kNever,
};
void SetColourMode(ColourMode mode);

// Whether texts written to `out` are coloured.
bool Colourful(const std::ostream& out);

// Whether the environment lets a terminal show colours: not with NO_COLOR
// set to a non-empty value, nor with TERM=dumb.
bool EnvironmentAllowsColour();

// The descriptor of the terminal that `out` writes to (the process's
// standard output or error), or -1.
int TerminalDescriptor(const std::ostream& out);

// The width in columns of the terminal that `out` writes to; 0 when it
// writes to none or the terminal does not tell.
int TerminalColumns(const std::ostream& out);

// `text` in the colour (then reset), or plain.
std::string Paint(const std::ostream& out, Colour colour, std::string_view text);

}  // namespace moonquill::agent::cli
