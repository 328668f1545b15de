// Test-only Ed25519 key pairs made at run time, and their signatures in the
// text forms of sign.h. Never linked into the programs.
//
// Thread safety: KeyPair is a value; Sign may be called concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/sign/sign.h"
#include "base/error.h"

namespace moonquill::agent::sign::testing {

struct KeyPair {
  std::array<uint8_t, 32> seed{};  // the RFC 8032 private key
  PublicKey public_key;

  // The 56-character key text.
  std::string KeyText() const { return PublicKeyText(public_key); }
  // The 100-character signature text over `message`, with the pair's key
  // number unless another is given.
  std::string SignText(std::string_view message) const { return SignText(message, public_key.key_number); }
  std::string SignText(std::string_view message, uint64_t key_number) const;
};

// A fresh pair from the system's random source.
KeyPair GenerateKeyPair(uint64_t key_number = 1);
// The pair of a known 32-byte seed (RFC 8032 test vectors).
Result<KeyPair> KeyPairFromSeed(std::string_view seed, uint64_t key_number = 1);
// A pair made by `openssl genpkey -algorithm ed25519` in `dir`.
// Its public key is the one `openssl pkey -pubout` writes.
Result<KeyPair> GenerateKeyPairWithOpenSSLTool(const std::string& dir, uint64_t key_number = 1);
// The raw 64-byte signature `openssl pkeyutl -sign -rawin` makes with the
// key of the previous call in `dir`.
Result<std::string> SignWithOpenSSLTool(const std::string& dir, std::string_view message);

// Hex to bytes, for test vectors.
std::string FromHex(std::string_view hex);

}  // namespace moonquill::agent::sign::testing
