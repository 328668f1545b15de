/*
 * Converts PHP serialize() text to compact JSON in two passes: Unmarshal builds a Value tree,
 * ToJson maps it onto nlohmann::json, and dump writes the text. An error from either pass is
 * returned as it is, and no JSON is written.
 */
#include "agent/graph/php/json.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "agent/graph/php/unserialize.h"
#include "agent/graph/php/value.h"
#include "base/text.h"

namespace moonquill::agent::graph::php {

namespace {

// Walks the tree depth first; the first element that fails, however deep, stops the walk, and its
// error becomes the whole result.
Result<nlohmann::json> ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nlohmann::json(nullptr);
    case Value::Kind::kBool:
      return nlohmann::json(v.as_bool());
    case Value::Kind::kInt:
      return nlohmann::json(v.as_int());
    case Value::Kind::kFloat:
      if (!std::isfinite(v.as_float())) {
        return Error("json: unsupported value: " + FormatNumber(v.as_float()));
      }
      return nlohmann::json(v.as_float());
    case Value::Kind::kString:
      return nlohmann::json(v.as_string());
    case Value::Kind::kList: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& e : v.as_list()) {
        auto j = ToJson(e);
        if (!j.ok()) return j.error();
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Kind::kMap: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, e] : v.as_map()) {
        auto j = ToJson(e);
        if (!j.ok()) return j.error();
        // Keys reach this point already as strings, so an integer PHP key arrives as its decimal
        // text, e.g. "3".
        out[key] = std::move(*j);
      }
      return out;
    }
  }
  return nlohmann::json(nullptr);
}

}  // namespace

Result<std::string> PhpToJson(std::string_view raw) {
  auto value = Unmarshal(raw);
  if (!value.ok()) return value.error();
  auto j = ToJson(*value);
  if (!j.ok()) return j.error();
  try {
    // An indent of -1 writes everything on one line, ensure_ascii false keeps valid UTF-8 bytes as
    // they are, and the replace handler puts U+FFFD for invalid bytes instead of throwing.
    return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

}  // namespace moonquill::agent::graph::php
