/*
 * Tests the Base64 URL codec, the binary public-key and signature records, Ed25519 verification
 * against an RFC 8032 vector and against keys made by the openssl command-line tool, and the
 * process-wide master key that UpdateMasterPublicKey installs and VerifyBase64 checks against. Key
 * pairs come from test_keys at run time, so each run signs with fresh keys. The master-key tests
 * share that global key, so each one installs its own key before it verifies anything.
 */
#include "agent/sign/sign.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/sign/test_keys.h"

namespace moonquill::agent::sign {
namespace {

using testing::FromHex;
using testing::GenerateKeyPair;
using testing::KeyPair;

// The cases pin a strict decoder. Padding is required, so a three-character input fails.
// Characters after padding fail, and so does any newline. The standard alphabet's '+' and '/' fail
// at their own position. Nonzero bits left over after the last byte fail at the last data
// character, as in "RR==" at byte 1 and "RWR=" at byte 2. Each message names the offset of the
// offending input byte.
TEST(Base64Test, Decode) {
  struct Case {
    std::string text;
    std::string want;     // when ok
    std::string error;    // else
  };
  const Case cases[] = {
      {"", "", ""},
      {"RWQ=", "Ed", ""},
      {"RWRj", "Edc", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      {"RQ==", "E", ""},
      {"+w==", "", "illegal base64 data at input byte 0"},
      {"ab/c", "", "illegal base64 data at input byte 2"},
      {"RWQ", "", "illegal base64 data at input byte 0"},
      {"RWRjR", "", "illegal base64 data at input byte 4"},
      {"R===", "", "illegal base64 data at input byte 1"},
      {"RQ=", "", "illegal base64 data at input byte 3"},
      {"RQ=x", "", "illegal base64 data at input byte 3"},
      {"RQ==RQ==", "", "illegal base64 data at input byte 4"},
      {"RWQ=\n", "", "illegal base64 data at input byte 4"},
      {"RW\nQ=", "", "illegal base64 data at input byte 2"},
      {"RR==", "", "illegal base64 data at input byte 1"},  // bits after the last byte
      {"RWR=", "", "illegal base64 data at input byte 2"},
  };
  for (const auto& tc : cases) {
    auto got = DecodeBase64URL(tc.text);
    // An empty error in a case means decoding must succeed and yield want.
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << tc.text << ": " << got.error().message();
      EXPECT_EQ(*got, tc.want) << tc.text;
    } else {
      ASSERT_FALSE(got.ok()) << tc.text;
      EXPECT_EQ(got.error().message(), tc.error) << tc.text;
    }
  }
}

// Encodes every prefix of the bytes 0 to 255. Lengths 1 through 256 cover all three padding
// remainders and put every byte value through a round trip.
TEST(Base64Test, RoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
    auto back = DecodeBase64URL(EncodeBase64URL(bytes));
    ASSERT_TRUE(back.ok()) << i;
    EXPECT_EQ(*back, bytes);
  }
}

// As ReadErrors builds it, the key record is the tag "Ed", an 8-byte key number and 32 key bytes:
// 42 bytes, which encode to exactly 56 characters with no padding. The signature record holds 2 +
// 8 + 64 = 74 bytes. That is 25 Base64 groups, so 100 characters, and the leftover 74 mod 3 = 2
// bytes give a single '='.
TEST(RecordTest, TextLengths) {
  KeyPair pair = GenerateKeyPair(7);
  EXPECT_EQ(pair.KeyText().size(), 56u);
  std::string sig = pair.SignText("m");
  EXPECT_EQ(sig.size(), 100u);
  EXPECT_EQ(sig.back(), '=');
  auto key = ParsePublicKey(pair.KeyText());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->key_number, 7u);
  EXPECT_EQ(key->key, pair.public_key.key);
}

// Bytes after a complete record are ignored. Input that ends on a field boundary (0, 2 or 10
// bytes) gives kEOF. Input that ends inside a field (1, 6 or 41 bytes) gives kUnexpectedEOF. A
// 42-byte key record read as a signature runs out inside its 64 signature bytes.
TEST(RecordTest, ReadErrors) {
  std::string record = "Ed" + std::string(8, '\1') + std::string(32, '\2');
  EXPECT_TRUE(ReadPublicKey(record).ok());
  EXPECT_TRUE(ReadPublicKey(record + "extra").ok());
  EXPECT_TRUE(Is(ReadPublicKey("Xd" + record.substr(2)).error(), kErrUnknownAlgorithm));
  EXPECT_EQ(ReadPublicKey("Xd" + record.substr(2)).error().message(), "unknown public key algorithm");
  EXPECT_TRUE(Is(ReadSignature("Xd" + std::string(72, 'a')).error(), kErrUnknownAlgorithm));
  EXPECT_TRUE(Is(ReadPublicKey("").error(), kEOF));
  EXPECT_TRUE(Is(ReadPublicKey("E").error(), kUnexpectedEOF));
  EXPECT_TRUE(Is(ReadPublicKey("Ed").error(), kEOF));
  EXPECT_TRUE(Is(ReadPublicKey("Ed1234").error(), kUnexpectedEOF));
  EXPECT_TRUE(Is(ReadPublicKey(record.substr(0, 10)).error(), kEOF));
  EXPECT_TRUE(Is(ReadPublicKey(record.substr(0, 41)).error(), kUnexpectedEOF));
  EXPECT_TRUE(Is(ReadSignature(record).error(), kUnexpectedEOF));
}

// RFC 8032, section 7.1, TEST 1: the empty message.
TEST(VerifyTest, Rfc8032TestVector1) {
  // Only the 32 key bytes and the 64 signature bytes come from the vector. The key number fields
  // are left as constructed.
  PublicKey key;
  std::string pub = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::copy(pub.begin(), pub.end(), key.key.begin());
  SignatureRecord sig;
  std::string raw = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
      "4655141438e7a100b");
  std::copy(raw.begin(), raw.end(), sig.signature.begin());
  // The Base64 round trip through PublicKeyText and SignatureText must give the same answer as the
  // raw records, and a different message must fail.
  EXPECT_TRUE(Verify(key, sig, ""));
  EXPECT_TRUE(VerifyWithPublicKeyBase64(PublicKeyText(key), SignatureText(sig), ""));
  EXPECT_FALSE(VerifyWithPublicKeyBase64(PublicKeyText(key), SignatureText(sig), "x"));

  // The secret key of the vector signs to the same signature.
  auto pair = testing::KeyPairFromSeed(
      FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"), 0);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->public_key.key, key.key);
  // Ed25519 signing is deterministic, so the vector's seed reproduces its signature. SignText is
  // given key number 0 so that its text can match the hand-built record's.
  EXPECT_EQ(pair->SignText("", 0), SignatureText(sig));
}

// The cases show that verification ignores the key number inside the signature record and ignores
// bytes after the key record. The standard alphabet passes only when converting to it changed
// nothing.
TEST(VerifyTest, WithAGivenKey) {
  KeyPair pair = GenerateKeyPair(1);
  KeyPair other = GenerateKeyPair(1);
  std::string msg = "key,1490693660";
  std::string sig = pair.SignText(msg);
  std::string std_alphabet = sig;
  // Maps '-' to '+' and '_' to '/', giving the standard-alphabet text of the same bytes.
  for (char& c : std_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string standard_key = pair.KeyText();
  for (char& c : standard_key) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    std::string name;
    std::string key;
    std::string sig;
    std::string msg;
    bool want;
  };
  const Case cases[] = {
      {"good", pair.KeyText(), sig, msg, true},
      {"other key number on the signature", pair.KeyText(), pair.SignText(msg, 99), msg, true},
      {"longer key text", pair.KeyText() + EncodeBase64URL("trailing"), sig, msg, true},
      {"other message", pair.KeyText(), sig, msg + "x", false},
      {"other key", other.KeyText(), sig, msg, false},
      {"empty signature", pair.KeyText(), "", msg, false},
      {"one-byte signature", pair.KeyText(), "RQ==", msg, false},
      {"empty key", "", sig, msg, false},
      {"wrong tag on the key", EncodeBase64URL("Xd" + DecodeBase64URL(pair.KeyText())->substr(2)), sig, msg, false},
      {"short signature", pair.KeyText(), sig.substr(0, 96), msg, false},
      {"standard alphabet signature", pair.KeyText(), std_alphabet, msg,
       std_alphabet == sig},  // true only if no '+' or '/' was needed
      {"standard alphabet key", standard_key, sig, msg, standard_key == pair.KeyText()},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(VerifyWithPublicKeyBase64(tc.key, tc.sig, tc.msg), tc.want) << tc.name;
  }
  // "ab+/" puts standard-alphabet characters at the front, which must fail decoding rather than
  // reach verification.
  EXPECT_FALSE(VerifyWithPublicKeyBase64(pair.KeyText(), "ab+/" + sig.substr(4), msg));
}

// The tool's public key is taken from its own DER output, and its raw 64-byte signature is wrapped
// in a record with key number 3. Together these check that our records and verification
// interoperate with independently made keys.
TEST(VerifyTest, KeysMadeByTheOpenSSLTool) {
  char tmpl[] = "/tmp/moonquill-sign-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto pair = testing::GenerateKeyPairWithOpenSSLTool(dir, 3);
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  auto raw = testing::SignWithOpenSSLTool(dir, "signed by the tool");
  // Removed as soon as both tool calls are done, before the assertions below can return early.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  SignatureRecord sig;
  sig.key_number = 3;
  std::copy(raw->begin(), raw->end(), sig.signature.begin());
  EXPECT_TRUE(VerifyWithPublicKeyBase64(pair->KeyText(), SignatureText(sig), "signed by the tool"));
  EXPECT_FALSE(VerifyWithPublicKeyBase64(pair->KeyText(), SignatureText(sig), "signed by someone else"));
  EXPECT_TRUE(VerifyWithPublicKeyBase64(pair->KeyText(), pair->SignText("ours"), "ours"));
}

TEST(MasterKeyTest, UpdateAndVerify) {
  KeyPair first = GenerateKeyPair(1);
  KeyPair second = GenerateKeyPair(2);
  ASSERT_TRUE(UpdateMasterPublicKey(first.KeyText()).ok());
  EXPECT_TRUE(VerifyBase64(first.SignText("m"), "m"));
  EXPECT_FALSE(VerifyBase64(second.SignText("m"), "m"));
  EXPECT_FALSE(VerifyBase64("", "m"));

  // Failed updates keep the old key.
  const std::string bad[] = {
      "",
      "not base64!",
      EncodeBase64URL("Xd" + std::string(40, 'a')),
      EncodeBase64URL("Ed" + std::string(20, 'a')),
      "RQ==",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(UpdateMasterPublicKey(text).ok()) << text;
    EXPECT_TRUE(VerifyBase64(first.SignText("m"), "m")) << text;
  }
  // '+' is outside the URL alphabet, so decoding fails at byte 0. "Ed1" is 3 bytes and ends inside
  // the key number, hence kUnexpectedEOF.
  EXPECT_EQ(UpdateMasterPublicKey("+/+/").message(), "illegal base64 data at input byte 0");
  EXPECT_TRUE(Is(UpdateMasterPublicKey(EncodeBase64URL("Ed1")), kUnexpectedEOF));
  EXPECT_EQ(UpdateMasterPublicKey(EncodeBase64URL("XX" + std::string(40, 'a'))).message(),
            "unknown public key algorithm");

  ASSERT_TRUE(UpdateMasterPublicKey(second.KeyText()).ok());
  EXPECT_TRUE(VerifyBase64(second.SignText("m"), "m"));
  EXPECT_FALSE(VerifyBase64(first.SignText("m"), "m"));
}

// The compiled key may be empty. Only a nonempty one must parse, and the compiled-key error must
// be ok either way.
TEST(MasterKeyTest, CompiledKeyInstalled) {
  EXPECT_TRUE(CompiledMasterKeyError().ok());
  if (!CompiledMasterPublicKey().empty()) {
    EXPECT_TRUE(ParsePublicKey(CompiledMasterPublicKey()).ok());
  }
}

// Verifications run while the master key is replaced; once the updates are
// done, the last key installed is the one that verifies.
TEST(MasterKeyConcurrencyTest, VerifyWhileUpdating) {
  KeyPair a = GenerateKeyPair(1);
  KeyPair b = GenerateKeyPair(2);
  std::string sa = a.SignText("m");
  std::string sb = b.SignText("m");
  ASSERT_TRUE(UpdateMasterPublicKey(a.KeyText()).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // Results are discarded here; the readers only keep verifications running while the key
    // changes.
    threads.emplace_back([&] {
      while (!stop) {
        VerifyBase64(sa, "m");
        VerifyBase64(sb, "m");
        VerifyWithPublicKeyBase64(a.KeyText(), sa, "m");
      }
    });
  }
  // Each successful update is followed by a rejected "broken" one under contention. The loop ends
  // at i = 49, which is odd and installs a, so sa must verify afterwards and sb must not.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(UpdateMasterPublicKey(i % 2 ? a.KeyText() : b.KeyText()).ok());
    EXPECT_FALSE(UpdateMasterPublicKey("broken").ok());
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(VerifyBase64(sa, "m"));
  EXPECT_FALSE(VerifyBase64(sb, "m"));
}

}  // namespace
}  // namespace moonquill::agent::sign
