// Ed25519 signature checks against the master public key or a given key.
//
// Keys and signatures travel as URL-safe Base64 ("-", "_", "=" padding) of
// a binary record: the tag "Ed", an 8-byte key number (big-endian), then the
// 32-byte public key (a 42-byte record, 56 characters) or the 64-byte
// signature (74 bytes, 100 characters). Bytes after the record are ignored.
// The key number is kept but never compared: a signature verifies with any
// key whose key bytes made it.
//
// The master public key starts as the build setting
// MOONQUILL_MASTER_PUBLIC_KEY (see CMakeLists.txt); when that is empty there
// is no master key and VerifyBase64 answers false until
// UpdateMasterPublicKey installs one. No private key is compiled in.
//
// Thread safety: all functions may be called concurrently. The master key is
// under a read/write lock: a verification copies it under the read lock, a
// replacement installs it under the write lock, so a verification uses the
// old or the new key, never a mix. The locks are held only for the copy, so
// a stream of verifications cannot starve a key update.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill::agent::sign {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kPublicKeyRecordSize = 2 + 8 + kPublicKeySize;   // 42
inline constexpr size_t kSignatureRecordSize = 2 + 8 + kSignatureSize;   // 74

// "unknown public key algorithm": a record whose tag is not "Ed".
extern const Error kErrUnknownAlgorithm;

struct PublicKey {
  uint64_t key_number = 0;
  std::array<uint8_t, kPublicKeySize> key{};
};

struct SignatureRecord {
  uint64_t key_number = 0;
  std::array<uint8_t, kSignatureSize> signature{};
};

// Strict URL-safe Base64 with "=" padding: no other characters (line ends
// included), complete padding, zero bits after the last byte. Errors read
// "illegal base64 data at input byte N".
Result<std::string> DecodeBase64URL(std::string_view text);
std::string EncodeBase64URL(std::string_view bytes);

// Reads a record from decoded bytes: kErrUnknownAlgorithm for another tag,
// kEOF or kUnexpectedEOF (what a field read at the end of the data gives)
// for a short record.
Result<PublicKey> ReadPublicKey(std::string_view bytes);
Result<SignatureRecord> ReadSignature(std::string_view bytes);

// Decodes and reads a key text.
Result<PublicKey> ParsePublicKey(std::string_view text);

// The text forms of the records.
std::string PublicKeyText(const PublicKey& key);
std::string SignatureText(const SignatureRecord& sig);

// Ed25519 (RFC 8032) over the message's bytes.
bool Verify(const PublicKey& key, const SignatureRecord& sig, std::string_view message);

// Installs the key text as the master key; on any error the old key stays.
Error UpdateMasterPublicKey(std::string_view key_text);
// Whether the signature text verifies the message with the master key.
bool VerifyBase64(std::string_view signature_text, std::string_view message);
// Whether the signature text verifies the message with the given key text.
bool VerifyWithPublicKeyBase64(std::string_view key_text, std::string_view signature_text,
                               std::string_view message);

// The compiled-in master key text ("" when the build has none) and the error
// of installing it (empty on success); the start-up ends the program on it.
std::string_view CompiledMasterPublicKey();
Error CompiledMasterKeyError();

}  // namespace moonquill::agent::sign
