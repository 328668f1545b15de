// `PhpToJson`: PHP serialize() text to JSON text.
//
// Thread safety: pure; may be called concurrently.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill::agent::graph::php {

// Reads one value with Unmarshal and writes it as JSON: maps as objects with
// their keys in byte order, lists as arrays. Bytes that are not UTF-8 become
// U+FFFD; a float JSON cannot hold (NaN, infinite) is an error.
Result<std::string> PhpToJson(std::string_view raw);

}  // namespace moonquill::agent::graph::php
