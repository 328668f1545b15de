/*
 * Reads and writes the probe protocol's text. On the agent side, NewRequest scans a probe's
 * trimmed header lines and hands the Query, Auth and Probe lines to RequestParsers. These fill a
 * Request's full query, its signed part, its credentials and its features, and the accessors then
 * read either the whole query or only the part before "signature=". ReadConfigYml chains
 * DecodeStdBase64 and Gunzip to recover a bounded YAML document. Responses render themselves as
 * one answer line, and NewResponse parses such a line back on the client side.
 */
#include "agent/probe/protocol.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace moonquill::agent::probe {

const Error kUnknownProtocol("Unknown protocol");
const Error kTooManyHeaderLines("too many header lines");
const Error kYamlSizeMissing("Moonquill-Yaml-Size header missing");

namespace {

constexpr std::string_view kQueryPrefix = "Moonquill-Query: ";
constexpr std::string_view kAuthPrefix = "Moonquill-Auth: ";
constexpr std::string_view kProbePrefix = "Moonquill-Probe: ";

// Always returns at least one item: "" gives {""}, and "a,,b" split at "," gives {"a", "", "b"}.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string LocalTimeText(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The sub-second part is printed with nine digits, so 5 ms after the second shows as
  // ".005000000", followed by the numeric offset and the zone abbreviation.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{}.{:09d} {}", date, nanos, zone);
}

}  // namespace

std::optional<std::string> SignedPart(std::string_view query) {
  size_t at = query.find("signature=");
  if (at == std::string_view::npos) return std::nullopt;
  // Drops the separator just before "signature=" and any '&' left before it, along with everything
  // from the key on: for "a=1&b=2&signature=xyz", at is 8 and the part is "a=1&b=2". A query that
  // starts with the key gives "".
  std::string_view part = query.substr(0, at > 0 ? at - 1 : 0);
  while (!part.empty() && part.back() == '&') part.remove_suffix(1);
  return std::string(part);
}

std::string ShortID(std::string_view signature) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), digest);
  // The first digest byte as two hex digits and the high nibble of the second: bytes 0x0a and 0xf3
  // give "0af". The time text is appended directly after.
  return fmt::format("{:02x}{:x}", digest[0], digest[1] >> 4) + LocalTimeText(std::chrono::system_clock::now());
}

// The header-parser table: each parser gets the text after its prefix.
struct RequestParsers {
  static Error Query(Request& r, std::string_view value) {
    url::ParsedQuery parsed = url::ParseQuery(value);
    // The values are stored before the error check, so whatever was parsed stays on the Request
    // even when the Query line is refused.
    r.query_ = std::move(parsed.values);
    if (parsed.error) return parsed.error;
    auto signed_part = SignedPart(value);
    if (!signed_part) return kUnknownProtocol;
    r.verifiable_ = std::move(*signed_part);
    // signed_query_ is parsed from the signed text alone, so GetSigned never sees a key placed
    // after "signature=".
    r.signed_query_ = url::ParseQuery(r.verifiable_).values;
    return {};
  }
  static Error Auth(Request& r, std::string_view value) {
    auto pieces = Split(value, ":");
    // Exactly one ':' is accepted: "id:secret" passes, while "id" and "a:b:c" are refused.
    if (pieces.size() != 2) return kUnknownProtocol;
    r.probe_id_ = std::move(pieces[0]);
    r.probe_secret_ = std::move(pieces[1]);
    return {};
  }
  static Error Features(Request& r, std::string_view value) {
    // Items are separated by ", " exactly; "a,b" stays a single feature.
    r.features_ = Split(value, ", ");
    return {};
  }
};

Result<Request> NewRequest(const std::vector<std::string>& lines) {
  Request r;
  for (const std::string& line : lines) {
    std::string_view l = line;
    // Any line starting with "Moonquill-" sets the version, including one that none of the parsers
    // below handle. Unrecognised lines are skipped, and a repeated Query line replaces the earlier
    // values.
    if (r.Version.empty() && l.starts_with("Moonquill-")) r.Version = std::string(kProtocolMoonquill);
    Error err;
    if (l.starts_with(kQueryPrefix)) {
      err = RequestParsers::Query(r, l.substr(kQueryPrefix.size()));
    } else if (l.starts_with(kAuthPrefix)) {
      err = RequestParsers::Auth(r, l.substr(kAuthPrefix.size()));
    } else if (l.starts_with(kProbePrefix)) {
      err = RequestParsers::Features(r, l.substr(kProbePrefix.size()));
    }
    if (err) return err;
  }
  if (r.Version.empty()) return kUnknownProtocol;
  return r;
}

const std::string& Request::ID() {
  // Computed on first call and cached, so the time in the id is the time of that first call.
  if (id_.empty()) id_ = ShortID(Signature());
  return id_;
}

std::string Request::Get(std::string_view key) const {
  if (!query_) return "";
  return query_->Get(key);
}

std::string Request::GetSigned(std::string_view key) const { return signed_query_.Get(key); }

bool Request::hasFeature(std::string_view name) const {
  for (const auto& f : features_) {
    if (f == name) return true;
  }
  return false;
}

bool Request::isLanguage(std::string_view language) const {
  for (const auto& f : features_) {
    // Needs a '-' straight after the language name: "python-3.11" matches "python", while "python"
    // alone and "pythonic-1" do not.
    if (f.size() > language.size() && f.compare(0, language.size(), language) == 0 && f[language.size()] == '-') {
      return true;
    }
  }
  return false;
}

std::string Request::Language(const std::vector<std::string>& languages) const {
  // The order of `languages` decides when features name several languages.
  for (const auto& lang : languages) {
    if (isLanguage(lang)) return lang;
  }
  return "";
}

std::vector<std::string> Request::AgentIDs() const { return Split(AgentIDsText(), ","); }

bool Request::Targets(std::string_view id) const {
  if (id.empty()) return false;
  // Looked at in place: a forged list may hold a million items.
  const std::string list = AgentIDsText();
  for (size_t pos = 0;;) {
    size_t comma = list.find(',', pos);
    size_t end = comma == std::string::npos ? list.size() : comma;
    // Whole items are compared, so "ab" in the list does not match the id "a".
    if (std::string_view(list).substr(pos, end - pos) == id) return true;
    if (comma == std::string::npos) return false;
    pos = comma + 1;
  }
}

int64_t Request::AggregSamples() const {
  // Anything that ParseInt refuses as a base-10, 64-bit integer falls back to 1. This includes an
  // absent key, since Get then gives "".
  auto n = ParseInt(Get("aggreg_samples"), 10, 64);
  return n.ok() ? *n : 1;
}

bool Request::HasConfigYml() const { return query_ && query_->Has("config_yml"); }

Result<std::string> DecodeStdBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // acc collects six bits per character, up to 24 bits, three bytes, per group of four. pos counts
  // the characters read, line ends excluded, for the error messages.
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int count = 0;
  int pad = 0;
  size_t pos = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      // '=' may only fill the third or fourth place of a group: "T===" is refused at its second
      // character.
      if (count < 2) return Error(fmt::format("illegal base64 data at input byte {}", pos));
      ++pad;
      ++count;
      ++pos;
      if (count == 4) {
        // With two pads, acc holds 12 bits and yields one byte: "TQ==" gives 19 and 16, so acc is
        // 010011010000, and shifting it left 12 then right 16 gives 0x4D, "M". With one pad, acc
        // holds 18 bits, is shifted to 24, and gives two bytes.
        if (pad == 2) out += static_cast<char>((acc << 12) >> 16);
        if (pad == 1) {
          acc <<= 6;
          out += static_cast<char>(acc >> 16);
          out += static_cast<char>((acc >> 8) & 0xFF);
        }
        count = 0;
        acc = 0;
      }
      continue;
    }
    int v = value(c);
    // Once any '=' has been seen, pad stays above zero, so no data character may follow it, even
    // in a later group.
    if (v < 0 || pad > 0) return Error(fmt::format("illegal base64 data at input byte {}", pos));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    ++count;
    ++pos;
    if (count == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      count = 0;
      acc = 0;
    }
  }
  // A group left short is refused: "TQ=" or "TQ" without full padding fails here.
  if (count != 0) return Error(fmt::format("illegal base64 data at input byte {}", pos));
  return out;
}

Error Gunzip(std::string_view in, std::string* out, size_t max) {
  // 10 bytes is the fixed gzip header size; the first two must be the gzip magic bytes 0x1f 0x8b.
  if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b) {
    return in.size() < 10 ? kUnexpectedEOF : Error("gzip: invalid header");
  }
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect and check the gzip wrapper rather than a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  Error err;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof chunk - zs.avail_out;
    // The limit counts what *out already held and is checked before appending, so *out never grows
    // past max; a chunk that would cross it is dropped whole.
    if (out->size() + got > max) {
      err = Error(fmt::format("decompressed data exceeds {} bytes", max));
      break;
    }
    out->append(chunk, got);
    if (rc == Z_STREAM_END) {
      // Members written one after another form one stream; anything else
      // after a member is not gzip.
      if (zs.avail_in == 0) break;
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        err = Error("gzip: invalid header");
        break;
      }
      if (inflateReset(&zs) != Z_OK) {
        err = Error("gzip: read error");
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress with no input left means the stream was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = kUnexpectedEOF;
    } else {
      err = Error(rc == Z_DATA_ERROR ? "gzip: invalid data" : "gzip: read error");
    }
    break;
  }
  // Reached on every path after a successful init, so the inflate state is always released.
  inflateEnd(&zs);
  return err;
}

Error Request::ReadConfigYml(std::string* yaml, log::Logger& logger) const {
  logger.Debugf("[config_yml] Reading from probe headers");
  std::string value = Get("config_yml");
  // An absent or empty key is success, with *yaml left untouched.
  if (value.empty()) {
    logger.Debugf("[config_yml] No content provided, continuing");
    return {};
  }
  auto raw = DecodeStdBase64(value);
  if (!raw.ok()) {
    logger.Errorf("[config_yml] Error while reading header: {}", log::Visible(raw.error().message()));
    return raw.error();
  }
  std::string content;
  Error err = Gunzip(*raw, &content, kMaxYamlSize);
  *yaml = std::move(content);
  if (err) {
    logger.Errorf("[config_yml] Error while reading header: {}", log::Visible(err.message()));
    return err;
  }
  // A valid stream that decompresses to nothing is refused.
  if (yaml->empty()) {
    Error empty("[config_yml] No content provided");
    logger.Errorf("{}", empty.message());
    return empty;
  }
  logger.Debugf("[config_yml] Successfully read {} bytes", yaml->size());
  return {};
}

std::string Response::Line() const {
  return std::string(IsError() ? "Moonquill-Error: " : "Moonquill-Response: ") + String();
}

std::string ResponseContinue::String() const {
  std::string suffix;
  if (FeatureYml) suffix += "&moonquill_yml=true";
  if (FirstSample) suffix += "&first_sample=true";
  // For example, Continue with Progress 40 and FeatureYml gives
  // "continue=true&progress=40&wait=0&moonquill_yml=true\n"; without Continue, the progress and
  // wait fields are left out.
  if (Continue) return fmt::format("continue=true&progress={}&wait=0{}\n", Progress, suffix);
  return fmt::format("continue=false{}\n", suffix);
}

// For example, code 403 with message "bad signature" gives "403 bad signature\n".
std::string ResponseError::String() const { return fmt::format("{} {}\n", Code, Message); }

Result<ResponsePtr> NewResponse(std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  constexpr std::string_view kPrefix = "Moonquill-";
  if (!line.starts_with(kPrefix)) return Error(fmt::format("Unable to guess protocol version: {}", line));
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Error(fmt::format("Malformed header: {}", line));
  std::string_view command = line.substr(kPrefix.size(), colon - kPrefix.size());
  // The command is the text between "Moonquill-" and the first ':'. rest skips the ':' and one
  // space after it: "Moonquill-Error: 403 bad" gives the command "Error" and rest "403 bad", and a
  // bare "Moonquill-Response:" leaves rest empty.
  std::string_view rest = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view();
  if (command == "Error") {
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return Error(fmt::format("Malformed error header: {}", line));
    // Codes and progress are held as int: a wider number is refused, not
    // wrapped into another code.
    auto code = ParseInt(rest.substr(0, blank), 10, 32);
    if (!code.ok()) return Error(fmt::format("Unable to parse error code: {} {}", line, code.error().message()));
    return ResponsePtr(std::make_shared<ResponseError>(static_cast<int>(*code), std::string(rest.substr(blank + 1))));
  }
  if (command == "Response") {
    if (rest.empty()) return Error(fmt::format("Empty response header: {}", line));
    url::ParsedQuery q = url::ParseQuery(rest);
    if (q.error) return Error(fmt::format("Unable to parse response header: {} {}", line, q.error.message()));
    auto cont = ParseBool(q.values.Get("continue"));
    if (!cont.ok()) {
      return Error(fmt::format("Unable to parse boolean value in response header: {} {}", line, cont.error().message()));
    }
    int progress = 0;
    // The progress is parsed only when the answer continues; with continue=false it is ignored.
    if (*cont) {
      auto p = ParseInt(q.values.Get("progress"), 10, 32);
      if (!p.ok()) {
        return Error(fmt::format("Unable to parse integer value in response header: {} {}", line, p.error().message()));
      }
      progress = static_cast<int>(*p);
    }
    // A continue=false answer comes back as a ResponseContinue with Continue false, never as
    // ResponseAborted. The moonquill_yml and first_sample flags are not read back.
    return ResponsePtr(std::make_shared<ResponseContinue>(*cont, progress));
  }
  return Error("Unknown response command");
}

}  // namespace moonquill::agent::probe
