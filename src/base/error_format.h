// fmt support for Error: "{}" formats an error as its message, so that
// fmt::format("reading {}: {}", path, err) reads like every other message.
//
// Thread safety: as Error.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "base/error.h"

template <>
struct fmt::formatter<moonquill::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const moonquill::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
