/*
 * Header lookup and edits with case-insensitive names, Basic credentials carried in the
 * Authorization header, and base64 through OpenSSL's block codec. SetBasicAuth encodes
 * "user:password" with Base64Encode, and BasicAuth reverses it with Base64Decode.
 */
#include "agent/http/message.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/text.h"

namespace moonquill::agent::http {

// Scans in order, so with duplicate names the earliest entry wins.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// Removes every case-insensitive match first. The single new entry then goes at the end, with the
// spelling given here.
void SetHeader(Headers& headers, std::string name, std::string value) {
  DelHeader(headers, name);
  headers.emplace_back(std::move(name), std::move(value));
}

void DelHeader(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

void Request::SetBasicAuth(std::string_view username, std::string_view password) {
  std::string pair(username);
  pair += ':';
  pair += password;
  SetHeader(headers, "Authorization", "Basic " + Base64Encode(pair));
}

// Checking presence first keeps an absent header apart from an empty one.
std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  if (!HasHeader(headers, "Authorization")) return std::nullopt;
  std::string auth = Header("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  // The scheme is compared ignoring case, so "basic " is accepted too.
  if (auth.size() < kPrefix.size() || !EqualFold(std::string_view(auth).substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = Base64Decode(std::string_view(auth).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Splits at the first colon, so the password may itself contain colons. For example, "u:p:q"
  // gives user "u" and password "p:q".
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

std::string Base64Encode(std::string_view data) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte. For example, 5
  // input bytes need 4*((5+2)/3) = 8 characters plus 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Only whole 4-character groups are accepted, and '=' is allowed only in the last two positions.
  if (text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= text.size());
    if (!ok) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padded positions as output bytes. For example, "YQ==" returns 3, and
  // removing the 2 pad bytes leaves the single decoded byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace moonquill::agent::http
