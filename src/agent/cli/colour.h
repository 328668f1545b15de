// Console colours of the client's texts: links green, metric labels blue,
// growth red, shrinkage green, notices yellow. A text is coloured only when
// the stream it goes to is a terminal, and the colour is reset after it.
//
// Thread safety: the mode is a start-up (or test) setting.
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

// `text` in the colour (then reset), or plain.
std::string Paint(const std::ostream& out, Colour colour, std::string_view text);

}  // namespace moonquill::agent::cli
