// The service's public keys as the agent API answers them, and their check
// against the master public key.
//
// A Keychain is decoded from the public-keys answer; Verified() keeps the
// records whose master-key signature holds and that have not expired, and
// lists what failed as VerificationErrors. The three kinds of failure are
// errors whose kind is found with Is(): kErrInvalidKey, kErrExpiredKey and
// kErrNoValidKey (which is itself the no-valid-key error).
//
// Thread safety: plain values. Verified() reads the master key under the
// signature package's own lock and may run concurrently with anything.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "log/log.h"

namespace moonquill::agent::http {

// Kinds of verification errors.
extern const Error kErrInvalidKey;   // cause of "Failed to verify signature=%s"
extern const Error kErrExpiredKey;   // cause of "Public key expired %s"
extern const Error kErrNoValidKey;   // "No valid public key found"

// "Failed to verify signature=<signature>", the service's signature text with
// its control characters made visible (ForTerminal): it goes to the log.
Error InvalidKeyError(std::string_view signature);
// "Public key expired <key>", the key text shown the same way.
Error ExpiredKeyError(std::string_view key);

struct PublicKey {
  std::string Key;        // "publicKey": an API public key in its text form
  std::string Signature;  // "signature": the master key's signature over Key + "," + Expires
  std::string Expires;    // "expires": eight digits, year, month, day

  // Expires read as a calendar date at 00:00:00 UTC.
  Result<std::chrono::system_clock::time_point> ExpiresAt() const;
  // True when Expires does not read as a date or that midnight lies before
  // `now`; a key dated today has expired since the start of the day.
  bool Expired(std::chrono::system_clock::time_point now) const;
  bool Expired() const { return Expired(std::chrono::system_clock::now()); }
};

struct VerificationErrors {
  std::vector<Error> Errors;  // in the order met

  void Append(Error err) { Errors.push_back(std::move(err)); }
  int Len() const { return static_cast<int>(Errors.size()); }
  // The most severe level among the errors: ERROR for no valid key, WARNING
  // for a bad signature, DEBUG otherwise and for an empty list.
  moonquill::log::Severity GetLogSeverity() const;
};

struct Keychain {
  std::vector<PublicKey> PublicKeys;  // "publicKeys"

  // The records that pass, unchanged and in order, and what failed. With no
  // record kept the errors end with kErrNoValidKey.
  std::pair<Keychain, VerificationErrors> Verified(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // The value form used in debug lines: {[{key signature expires} ...]}.
  std::string String() const;
};

// Decodes a public-keys answer. Keys match in any letter case and unknown
// keys are ignored; a body that is not a JSON object of that shape is an
// error, so that a broken answer never passes for an empty key set.
Result<Keychain> DecodeKeychain(std::string_view body);

}  // namespace moonquill::agent::http
