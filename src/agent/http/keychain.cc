/*
 * Checks and decodes the service's public-key list. DecodeKeychain parses the JSON answer into a
 * Keychain; Verified keeps only keys whose signature over "key,expires" verifies and whose expiry
 * has not passed, adding one error per dropped key and kErrNoValidKey when none remain;
 * GetLogSeverity derives a log level from those errors. Expiry dates are eight-digit YYYYMMDD text
 * turned into a system_clock time, held at the clock's ends when out of its range.
 */
#include "agent/http/keychain.h"

#include <fmt/format.h>

#include <functional>

#include "agent/sign/sign.h"
#include "base/json.h"
#include "base/text.h"

namespace moonquill::agent::http {

// These are the causes wrapped by the errors below and matched with Is in GetLogSeverity.
const Error kErrInvalidKey("invalid public key");
const Error kErrExpiredKey("expired public key");
const Error kErrNoValidKey("No valid public key found");

Error InvalidKeyError(std::string_view signature) {
  // The service's text goes to the log: its control characters are shown.
  return Error(fmt::format("Failed to verify signature={}", ForTerminal(signature)), kErrInvalidKey);
}

Error ExpiredKeyError(std::string_view key) {
  // The service's key text, shown as the signature text above is.
  return Error(fmt::format("Public key expired {}", ForTerminal(key)), kErrExpiredKey);
}

namespace {

Error DateError(std::string_view text, std::string_view why) {
  return Error(fmt::format("parsing time {}: {}", Quote(text), why));
}

bool IsDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int Number(std::string_view s) {
  int n = 0;
  // Called only after IsDigits, on at most four digits, so n stays small.
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

Result<std::chrono::system_clock::time_point> PublicKey::ExpiresAt() const {
  using namespace std::chrono;
  // Only exactly eight digits pass: "2024-1-1" or "2024011" is refused before any number is read.
  if (Expires.size() != 8 || !IsDigits(Expires)) {
    return DateError(Expires, "want eight digits: year, month, day");
  }
  const year_month_day date{year(Number(Expires.substr(0, 4))),
                            month(static_cast<unsigned>(Number(Expires.substr(4, 2)))),
                            day(static_cast<unsigned>(Number(Expires.substr(6, 2))))};
  // The month is tested first for its own message, since date.ok() is false for a bad month too;
  // "20230230" passes here and fails as a day out of range.
  if (!date.month().ok()) return DateError(Expires, "month out of range");
  if (!date.ok()) return DateError(Expires, "day out of range");
  // The clock counts nanoseconds, about 292 years each way of 1970: a date
  // beyond (such as 99991231 for a key that does not expire) is held as the
  // clock's end rather than overflowing.
  const sys_days days(date);
  // Compared in whole days, so a far date such as 99991231 never multiplies past the clock's
  // range.
  if (days >= floor<std::chrono::days>(system_clock::time_point::max())) return system_clock::time_point::max();
  if (days <= ceil<std::chrono::days>(system_clock::time_point::min())) return system_clock::time_point::min();
  // The key expires at midnight starting that day: "20240101" becomes 2024-01-01 00:00 in
  // system_clock time.
  return time_point_cast<system_clock::duration>(days);
}

bool PublicKey::Expired(std::chrono::system_clock::time_point now) const {
  auto at = ExpiresAt();
  // A date that does not parse counts as expired; a key whose time equals now is still valid.
  return !at.ok() || *at < now;
}

moonquill::log::Severity VerificationErrors::GetLogSeverity() const {
  // std::min keeps whichever severity compares lowest across the errors; with no errors it stays
  // kDebug.
  moonquill::log::Severity sev = moonquill::log::kDebug;
  for (const Error& err : Errors) {
    moonquill::log::Severity one = moonquill::log::kDebug;
    if (Is(err, kErrNoValidKey)) {
      one = moonquill::log::kError;
    } else if (Is(err, kErrInvalidKey)) {
      one = moonquill::log::kWarning;
    }
    sev = std::min(sev, one);
  }
  return sev;
}

std::pair<Keychain, VerificationErrors> Keychain::Verified(
    std::chrono::system_clock::time_point now) const {
  Keychain kept;
  VerificationErrors errors;
  for (const PublicKey& key : PublicKeys) {
    // The signed text joins key and expiry, so changing either one makes the signature fail.
    const std::string message = key.Key + "," + key.Expires;
    // Signature first: a key with a bad signature is reported invalid even when it has also
    // expired.
    if (!sign::VerifyBase64(key.Signature, message)) {
      errors.Append(InvalidKeyError(key.Signature));
    } else if (key.Expired(now)) {
      errors.Append(ExpiredKeyError(key.Key));
    } else {
      kept.PublicKeys.push_back(key);
    }
  }
  // Also reached when the answer held no keys at all.
  if (kept.PublicKeys.empty()) errors.Append(kErrNoValidKey);
  return {std::move(kept), std::move(errors)};
}

std::string Keychain::String() const {
  std::string out = "{[";
  for (size_t i = 0; i < PublicKeys.size(); ++i) {
    const PublicKey& k = PublicKeys[i];
    if (i > 0) out += ' ';
    // Doubled braces print one brace: a key gives "{key sig 20240101}", the whole chain "{[{a b c}
    // {d e f}]}".
    out += fmt::format("{{{} {} {}}}", k.Key, k.Signature, k.Expires);
  }
  out += "]}";
  return out;
}

Result<Keychain> DecodeKeychain(std::string_view body) {
  // kAnswerLimits bounds the parse of the service's answer.
  auto doc = ParseJson(body, kAnswerLimits);
  if (!doc.ok()) return Wrap("Unable to decode public keys", doc.error());
  // Null would decode as nothing at all; an answer must be a keychain.
  if (!doc->is_object()) {
    return Wrap("Unable to decode public keys", JsonTypeError(*doc, "", "Keychain"));
  }
  Keychain chain;
  // Held in a std::function so DecodeList can call it for each list element, writing into that
  // element's fields.
  const std::function<Error(const Json&, PublicKey*, const std::string&)> key =
      [](const Json& v, PublicKey* k, const std::string& path) {
        return JsonRecord()
            .Field("publicKey", [k](const Json& f, const std::string& p) { return DecodeText(f, &k->Key, p); })
            .Field("signature", [k](const Json& f, const std::string& p) { return DecodeText(f, &k->Signature, p); })
            .Field("expires", [k](const Json& f, const std::string& p) { return DecodeText(f, &k->Expires, p); })
            .Decode(v, path);
      };
  Error err = JsonRecord()
                  .Field("publicKeys",
                         [&](const Json& v, const std::string& p) { return DecodeList(v, &chain.PublicKeys, p, key); })
                  .Decode(*doc);
  if (err) return Wrap("Unable to decode public keys", err);
  return chain;
}

}  // namespace moonquill::agent::http
