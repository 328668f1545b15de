/*
 * Converts keys and signatures between URL-safe Base64 text and binary records, and checks Ed25519
 * signatures with OpenSSL. DecodeBase64URL turns text into bytes, and ReadRecord splits those
 * bytes into tag, key number and payload; RecordText and EncodeBase64URL go the other way. One
 * lazily built Master holds the master key for every thread. UpdateMasterPublicKey replaces that
 * key under the write lock, and VerifyBase64 copies it under the read lock before calling Verify.
 */
#include "agent/sign/sign.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#ifndef MOONQUILL_MASTER_PUBLIC_KEY
#define MOONQUILL_MASTER_PUBLIC_KEY ""
#endif

namespace moonquill::agent::sign {

const Error kErrUnknownAlgorithm("unknown public key algorithm");

namespace {

// Index i holds the character for the 6-bit value i. DecodeChar is its inverse and gives -1 for
// anything else, including '+' and '/'.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error Corrupt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Reads `n` bytes at `*pos` the way a field reader does at the end of the
// data: nothing left is EOF, part of the field is an unexpected EOF.
Error ReadField(std::string_view bytes, size_t* pos, size_t n, const uint8_t** out) {
  // Callers keep *pos at most the size, so left cannot wrap. On success *out points into bytes
  // rather than a copy.
  size_t left = bytes.size() - *pos;
  if (left == 0) return kEOF;
  if (left < n) return kUnexpectedEOF;
  *out = reinterpret_cast<const uint8_t*>(bytes.data()) + *pos;
  *pos += n;
  return {};
}

// Fields are read in the order tag, number, payload, and the outputs are written only once all
// three succeed. Empty input gives kEOF, a single byte gives kUnexpectedEOF, and exactly "Ed"
// gives kEOF from the number read.
template <size_t N>
Error ReadRecord(std::string_view bytes, uint64_t* number, std::array<uint8_t, N>* payload) {
  size_t pos = 0;
  const uint8_t* p = nullptr;
  if (Error e = ReadField(bytes, &pos, 2, &p)) return e;
  if (p[0] != 'E' || p[1] != 'd') return kErrUnknownAlgorithm;
  if (Error e = ReadField(bytes, &pos, 8, &p)) return e;
  uint64_t n = 0;
  // Big-endian: the bytes 00 00 00 00 00 00 01 02 give 1 << 8 | 2 = 258.
  for (int i = 0; i < 8; ++i) n = n << 8 | p[i];
  if (Error e = ReadField(bytes, &pos, N, &p)) return e;
  *number = n;
  std::copy(p, p + N, payload->begin());
  return {};
}

template <size_t N>
std::string RecordText(uint64_t number, const std::array<uint8_t, N>& payload) {
  std::string bytes = "Ed";
  for (int i = 7; i >= 0; --i) bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
  bytes.append(reinterpret_cast<const char*>(payload.data()), N);
  return EncodeBase64URL(bytes);
}

Result<SignatureRecord> ParseSignature(std::string_view text) {
  auto bytes = DecodeBase64URL(text);
  if (!bytes.ok()) return bytes.error();
  return ReadSignature(*bytes);
}

struct Master {
  std::shared_mutex mu;
  std::optional<PublicKey> key;
  Error compiled_error;
};

// Built on first use from the compiled-in key, so no start-up order matters.
Master& TheMaster() {
  // A function-local static is initialised once, even when first calls happen concurrently, and
  // the Master is never deleted. A compiled key that fails to parse leaves key empty and keeps the
  // reason in compiled_error.
  static Master* m = [] {
    auto* m = new Master;
    std::string_view compiled = MOONQUILL_MASTER_PUBLIC_KEY;
    if (!compiled.empty()) {
      auto key = ParsePublicKey(compiled);
      if (key.ok()) {
        m->key = *key;
      } else {
        m->compiled_error = key.error();
      }
    }
    return m;
  }();
  return *m;
}

}  // namespace

Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  // Each pass takes one quantum of up to four characters and stops early at '='. Every character
  // shifts six more bits into acc.
  while (i < text.size()) {
    uint32_t acc = 0;
    size_t got = 0;  // data characters in this quantum
    size_t start = i;
    for (; got < 4 && i < text.size(); ++i) {
      char c = text[i];
      if (c == '=') break;
      int v = DecodeChar(c);
      if (v < 0) return Corrupt(i);
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++got;
    }
    if (got == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      continue;
    }
    // A short quantum must be completed by padding and end the text.
    if (i == text.size()) return Corrupt(start);
    if (got < 2) return Corrupt(i);
    size_t pads = 4 - got;
    for (size_t k = 0; k < pads; ++k, ++i) {
      if (i == text.size()) return Corrupt(text.size());
      if (text[i] != '=') return Corrupt(i);
    }
    // Padding must end the text, so '=' can appear only in the last quantum.
    if (i != text.size()) return Corrupt(i);
    // The spare low bits must be zero, so each byte string has one text. For example, "QQ==" gives
    // acc 1040, whose low four bits are zero, and yields byte 65; "QR==" gives 1041 and is refused
    // at its second character.
    if (got == 2) {
      if (acc & 0xF) return Corrupt(start + 1);
      out += static_cast<char>(acc >> 4);
    } else {
      if (acc & 0x3) return Corrupt(start + 2);
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>((acc >> 2) & 0xFF);
    }
  }
  return out;
}

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes give 8, ending in "==".
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<PublicKey> ReadPublicKey(std::string_view bytes) {
  PublicKey k;
  if (Error e = ReadRecord(bytes, &k.key_number, &k.key)) return e;
  return k;
}

Result<SignatureRecord> ReadSignature(std::string_view bytes) {
  SignatureRecord s;
  if (Error e = ReadRecord(bytes, &s.key_number, &s.signature)) return e;
  return s;
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto bytes = DecodeBase64URL(text);
  if (!bytes.ok()) return bytes.error();
  return ReadPublicKey(*bytes);
}

std::string PublicKeyText(const PublicKey& key) { return RecordText(key.key_number, key.key); }

std::string SignatureText(const SignatureRecord& sig) { return RecordText(sig.key_number, sig.signature); }

bool Verify(const PublicKey& key, const SignatureRecord& sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 is checked in one shot, so no digest is named and EVP_DigestVerify takes the whole
  // message. Any failure, a bad signature included, answers false.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.signature.data(), sig.signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Parsing happens before the lock, so a bad text returns without touching the key and the write
// lock covers only the assignment.
Error UpdateMasterPublicKey(std::string_view key_text) {
  auto key = ParsePublicKey(key_text);
  if (!key.ok()) return key.error();
  Master& m = TheMaster();
  std::unique_lock lock(m.mu);
  m.key = *key;
  return {};
}

bool VerifyBase64(std::string_view signature_text, std::string_view message) {
  // The key is copied under the read lock and checked outside it: the check
  // uses one whole key, and a long run of verifications never keeps a key
  // update waiting for more than a copy.
  std::optional<PublicKey> key;
  {
    Master& m = TheMaster();
    std::shared_lock lock(m.mu);
    key = m.key;
  }
  if (!key) return false;
  auto sig = ParseSignature(signature_text);
  return sig.ok() && Verify(*key, *sig, message);
}

bool VerifyWithPublicKeyBase64(std::string_view key_text, std::string_view signature_text,
                               std::string_view message) {
  auto key = ParsePublicKey(key_text);
  if (!key.ok()) return false;
  auto sig = ParseSignature(signature_text);
  return sig.ok() && Verify(*key, *sig, message);
}

std::string_view CompiledMasterPublicKey() { return MOONQUILL_MASTER_PUBLIC_KEY; }

// Calling TheMaster builds the Master if nothing has yet. The result is empty when no key was
// compiled in or when it parsed.
Error CompiledMasterKeyError() { return TheMaster().compiled_error; }

}  // namespace moonquill::agent::sign
