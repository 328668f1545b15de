/*
 * Makes Ed25519 test key pairs through OpenSSL's EVP API: from random bytes, from a given 32-byte
 * seed, or by running the openssl command-line tool in a directory. It also signs messages into
 * the text form that sign.h reads. PrivateKey turns a seed into an EVP_PKEY, and PairOf reads the
 * raw seed and public key back out into a KeyPair. The tool functions share files in the given
 * directory. GenerateKeyPairWithOpenSSLTool writes ed25519.pem, and SignWithOpenSSLTool signs with
 * that file, so it must run first.
 */
#include "agent/sign/test_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <memory>
#include <vector>

// Passed to posix_spawnp so the child tool inherits this process's environment.
extern char** environ;

namespace moonquill::agent::sign::testing {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The PKey holds null when OpenSSL rejects the seed.
PKey PrivateKey(const std::array<uint8_t, 32>& seed) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
}

Result<KeyPair> PairOf(EVP_PKEY* pkey, uint64_t key_number) {
  KeyPair pair;
  size_t n = pair.seed.size();
  // n is in and out: the buffer size on entry, the bytes written on return. Both reads must yield
  // exactly 32 bytes.
  if (EVP_PKEY_get_raw_private_key(pkey, pair.seed.data(), &n) != 1 || n != 32) {
    return Error("cannot read the private key");
  }
  n = pair.public_key.key.size();
  if (EVP_PKEY_get_raw_public_key(pkey, pair.public_key.key.data(), &n) != 1 || n != 32) {
    return Error("cannot read the public key");
  }
  pair.public_key.key_number = key_number;
  return pair;
}

// Finds args[0] through PATH and waits for it. Returns its exit status, or -1 when spawning or
// waiting fails or the child ended by a signal.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers. The strings stay alive in args for the whole call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns an empty string when the file cannot be opened; callers then reject it by its size.
std::string ReadFile(const std::string& path) {
  std::string data;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  fclose(f);
  return data;
}

}  // namespace

// Each call makes its own EVP_PKEY and context. Ed25519 takes no separate digest, hence the null
// digest arguments and the single EVP_DigestSign over the whole message. Any OpenSSL failure
// yields an empty string.
std::string KeyPair::SignText(std::string_view message, uint64_t key_number) const {
  PKey pkey = PrivateKey(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  SignatureRecord sig;
  sig.key_number = key_number;
  size_t len = sig.signature.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.signature.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return "";
  }
  return sign::SignatureText(sig);
}

KeyPair GenerateKeyPair(uint64_t key_number) {
  std::array<uint8_t, 32> seed{};
  RAND_bytes(seed.data(), seed.size());
  PKey pkey = PrivateKey(seed);
  return *PairOf(pkey.get(), key_number);
}

Result<KeyPair> KeyPairFromSeed(std::string_view seed, uint64_t key_number) {
  // Seeds of any other length are rejected before the copy, so the 32-byte array is never overrun.
  if (seed.size() != 32) return Error("a seed has 32 bytes");
  std::array<uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  PKey pkey = PrivateKey(s);
  if (!pkey) return Error("cannot make the key");
  return PairOf(pkey.get(), key_number);
}

Result<KeyPair> GenerateKeyPairWithOpenSSLTool(const std::string& dir, uint64_t key_number) {
  std::string path = dir + "/ed25519.pem";
  if (Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path}) != 0) {
    return Error("openssl genpkey failed");
  }
  std::string der = dir + "/ed25519.pub.der";
  if (Run({"openssl", "pkey", "-in", path, "-pubout", "-outform", "DER", "-out", der}) != 0) {
    return Error("openssl pkey failed");
  }
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return Error("cannot open " + path);
  EVP_PKEY* raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!raw) return Error("cannot read " + path);
  PKey pkey(raw, EVP_PKEY_free);
  auto pair = PairOf(pkey.get(), key_number);
  if (!pair.ok()) return pair;
  // The public key as the tool writes it: the last 32 bytes of its DER form.
  std::string spki = ReadFile(der);
  // An Ed25519 SubjectPublicKeyInfo is 44 bytes: a 12-byte header followed by the 32-byte key.
  if (spki.size() != 44) return Error("unexpected public key file " + der);
  // Replaces the key PairOf derived, so verification uses the bytes the tool itself wrote.
  std::copy(spki.end() - 32, spki.end(), pair->public_key.key.begin());
  return pair;
}

Result<std::string> SignWithOpenSSLTool(const std::string& dir, std::string_view message) {
  std::string in = dir + "/message";
  std::string out = dir + "/signature";
  FILE* f = fopen(in.c_str(), "wb");
  if (!f) return Error("cannot write " + in);
  fwrite(message.data(), 1, message.size(), f);
  fclose(f);
  // -rawin makes pkeyutl sign the message itself, as Ed25519 requires, rather than a precomputed
  // digest.
  if (Run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir + "/ed25519.pem", "-in", in, "-out", out}) != 0) {
    return Error("openssl pkeyutl failed");
  }
  std::string sig = ReadFile(out);
  if (sig.size() != 64) return Error("unexpected signature file " + out);
  return sig;
}

// Reads pairs of hex digits and drops an odd trailing one. OR-ing with 0x20 lowers letters, so
// "Af" gives 10 << 4 | 15 = 0xaf. Other characters are not checked.
std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return out;
}

}  // namespace moonquill::agent::sign::testing
