// Seeded mutations of key and signature texts: decoding must end with the
// bytes or an error, a verification with true or false (true only for the
// key and signature bytes that made it, the key numbers aside), and a
// refused master key must leave the old one in force.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/sign/sign.h"
#include "agent/sign/test_keys.h"
#include "base/text.h"
#include "testing/mutation.h"

namespace moonquill::agent::sign {
namespace {

using testing::GenerateKeyPair;
using testing::KeyPair;

std::string Mutate(const std::string& in, std::mt19937& rng) {
  using namespace moonquill::testing;
  static const std::vector<Edit> kEdits = {
      Truncation(),
      CharChange("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      ByteChange(),
      RangeDeletion(4),
      // Overlong: the record followed by more of it.
      [](std::string& s, std::mt19937& r) { s += s.substr(0, Pick(r, s.size() + 1)); },
      TokenInsertion({"=", "==", "+", "/", "\n", "\r\n", " ", "A", "-", "_", std::string(1, '\0'), "\xff", "RWQ", "RWR",
                      "RQ=="})};
  return moonquill::testing::Mutate(in, rng, kEdits);
}

TEST(SignFuzzTest, DecodingIsStrictAndReadsBack) {
  std::mt19937 rng(1109);
  const KeyPair pair = GenerateKeyPair(7);
  const std::vector<std::string> texts = {pair.KeyText(), pair.SignText("message"), "RWQ=", "RQ==", ""};
  for (const std::string& text : texts) {
    for (int i = 0; i < 10000; ++i) {
      const std::string data = Mutate(text, rng);
      auto bytes = DecodeBase64URL(data);
      if (!bytes.ok()) {
        EXPECT_TRUE(bytes.error().message().starts_with("illegal base64 data at input byte ")) << Quote(data);
        continue;
      }
      // One text per byte string: what decodes is written back as it was.
      EXPECT_EQ(EncodeBase64URL(*bytes), data) << Quote(data);
      EXPECT_EQ(bytes->size(), data.size() / 4 * 3 - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0));
      // Records read from any bytes: the record or an error, never past the end.
      auto key = ReadPublicKey(*bytes);
      EXPECT_EQ(key.ok(), bytes->size() >= kPublicKeyRecordSize && bytes->starts_with("Ed")) << Quote(data);
      auto sig = ReadSignature(*bytes);
      EXPECT_EQ(sig.ok(), bytes->size() >= kSignatureRecordSize && bytes->starts_with("Ed")) << Quote(data);
    }
  }
}

TEST(SignFuzzTest, RandomBytesReadBack) {
  std::mt19937 rng(1110);
  for (int i = 0; i < 5000; ++i) {
    std::string bytes(rng() % 120, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    auto back = DecodeBase64URL(EncodeBase64URL(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
}

// The bytes that matter to a verification: the key's and the signature's,
// not their key numbers.
std::string KeyBytes(std::string_view text) {
  auto k = ParsePublicKey(text);
  return k.ok() ? std::string(k->key.begin(), k->key.end()) : "";
}

std::string SignatureBytes(std::string_view text) {
  auto bytes = DecodeBase64URL(text);
  if (!bytes.ok()) return "";
  auto s = ReadSignature(*bytes);
  return s.ok() ? std::string(s->signature.begin(), s->signature.end()) : "";
}

TEST(SignFuzzTest, OnlyTheRightKeyAndSignatureVerify) {
  std::mt19937 rng(1111);
  const KeyPair pair = GenerateKeyPair(3);
  const std::string message = "key,20991231";
  const std::string key_text = pair.KeyText();
  const std::string sig_text = pair.SignText(message);
  const std::string key_bytes = KeyBytes(key_text);
  const std::string sig_bytes = SignatureBytes(sig_text);
  for (int i = 0; i < 3000; ++i) {
    const std::string key = i % 3 == 0 ? key_text : Mutate(key_text, rng);
    const std::string sig = i % 3 == 1 ? sig_text : Mutate(sig_text, rng);
    const std::string msg = i % 3 == 2 ? message : Mutate(message, rng);
    const bool right = KeyBytes(key) == key_bytes && SignatureBytes(sig) == sig_bytes && msg == message;
    EXPECT_EQ(VerifyWithPublicKeyBase64(key, sig, msg), right) << Quote(key) << " " << Quote(sig) << " " << Quote(msg);
  }
}

TEST(SignFuzzTest, RefusedMasterKeysKeepTheOldOne) {
  std::mt19937 rng(1112);
  const KeyPair master = GenerateKeyPair(9);
  ASSERT_TRUE(UpdateMasterPublicKey(master.KeyText()).ok());
  const std::string signed_text = master.SignText("abc,20991231");
  for (int i = 0; i < 3000; ++i) {
    const std::string text = Mutate(master.KeyText(), rng);
    Error err = UpdateMasterPublicKey(text);
    if (err) {
      EXPECT_TRUE(VerifyBase64(signed_text, "abc,20991231")) << Quote(text);
    } else {
      EXPECT_EQ(VerifyBase64(signed_text, "abc,20991231"), KeyBytes(text) == KeyBytes(master.KeyText()))
          << Quote(text);
      ASSERT_TRUE(UpdateMasterPublicKey(master.KeyText()).ok());
    }
  }
}

}  // namespace
}  // namespace moonquill::agent::sign
