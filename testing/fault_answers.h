// Answers of a service that fails the way real ones do: it takes a request
// and never answers, it stops in the middle of an answer, it trickles an
// answer a byte at a time, or it sends rate-limit headers no service can
// mean. Each is a plain Answer, to be given to ServiceStandIn::Answer or
// Script like any other.
//
//   auto gate = std::make_shared<Gate>();
//   service.Script("GET", "/agent-api/v1/public-keys",
//                  {Answer::Json(200, keys), Hanging(gate), Answer::Json(200, keys)});
//   ... the client's stall time passes, it fails; gate->Open() ends the hang ...
//
// Thread safety: plain values; a Gate may be opened from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "testing/service_standin.h"

namespace moonquill::testing {

// Takes the request, then sends nothing until `until` opens; then `then`.
Answer Hanging(std::shared_ptr<Gate> until, Answer then = Answer::Json(200, "{}"));

// Sends the status, the headers and the announced length of `whole`, then
// only its first `bytes` bytes of body; holds the connection until `until`
// opens, then drops it.
Answer CutOff(Answer whole, size_t bytes, std::shared_ptr<Gate> until);

// A text a hostile service may send to be shown on a terminal: it would
// retitle the window, clear the screen, switch colours, overwrite its line
// with a carriage return, hide a NUL and forge a second line. kHostileShown
// is how the client shows it.
inline const std::string kHostileText("\x1b]0;PWN\x07\x1b[2J\x1b[31mEVIL\rFAKE\0END\nSECONDLINE", 41);
inline constexpr char kHostileShown[] = R"(\x1b]0;PWN\x07\x1b[2J\x1b[31mEVIL\rFAKE\x00END\nSECONDLINE)";

// An object key a hostile service may send, written as JSON escapes (it
// goes between the quotes of a JSON text): a window title, a screen clear,
// a colour and a C1 control. kHostileKeyShown is how the client shows it.
inline constexpr char kHostileKey[] = R"(\u001b]0;PWNED\u0007\u001b[2J\u001b[31mRED\u009b)";
inline constexpr char kHostileKeyShown[] = R"(\x1b]0;PWNED\x07\x1b[2J\x1b[31mRED\u009b)";

// Sends the status, the headers and the announced length of `whole`, then
// its body one byte every `every`, so that bytes keep moving while the
// answer takes for ever; drops the connection once `until` opens.
Answer Trickling(Answer whole, std::chrono::milliseconds every, std::shared_ptr<Gate> until);

// Rate-limit headers that would shut a client out for a month: a limit of
// 100 with nothing remaining and a reset 30 days ahead.
Answer NothingRemainsForAMonth(Answer answer);
// A limit with room left, but a concurrency of -1 for a month.
Answer NoConcurrencyForAMonth(Answer answer);
// Nothing remains, and the window ends `seconds` from now.
Answer NothingRemainsFor(Answer answer, long long seconds);

}  // namespace moonquill::testing
