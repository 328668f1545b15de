// Seeded mutations of the service's answers (public keys, profiles, slots,
// environments, agents, builds): decoding must end with the record or an
// error, never a crash, an exception or a sanitizer report; whatever decodes
// must be safe to show; times must read back from what they write.
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/http/keychain.h"
#include "agent/http/records.h"
#include "agent/sign/test_keys.h"
#include "base/text.h"
#include "testing/mutation.h"

namespace moonquill::agent::http {
namespace {

// A profile seed that reaches every field Show reads: mixed-case keys, two reports, deltas,
// argument groups named through layers, nested metadata, times with offsets and a fraction, a null
// time, and an unknown key the decoder must skip.
const std::string kProfile = R"({
    "_links": {"graph_url": {"href": "https://svc/graph"}},
    "ID": "abc", "Label": "home", "status": {"NAME": "finished", "updated_at": "2017-03-28T09:34:20+0000"},
    "created_at": "2017-03-28T11:34:20.5+0200", "updated_at": null,
    "envelope": {"ct": 1, "wt": 2, "pmu": 1536, "io": 12, "nw": 300, "rq": 2},
    "delta": {"ct": 0, "wt": -1, "pmu": 0.5},
    "arguments": {"http": {"GET /a": {"ct": 2, "wt": 100}, "GET /b": {"ct": 1, "wt": 50}},
                  "sql": {"SELECT ?": {"ct": 3}}, "other": {"x": {"ct": 9}}},
    "layers": {"http": "http.requests", "sql": "sql.queries"},
    "report": {"state": "failed", "tests": [{"name": "a", "state": "failed"}, {"name": "b", "state": "errored"}]},
    "recommendations": {"state": "successful", "tests": [{"name": "c", "state": "successful"}]},
    "empty": true, "number": 3, "url": "https://svc/s", "failure_reason": "",
    "metadata": {"status": {"name": "x"}, "metadata": {"profile-title": "From meta"}},
    "unknown": [1, 2]})";

// One seed per record shape. Every mutated seed still goes to every decoder, so each decoder also
// sees the other records' shapes. The expiry "20000230" is not a calendar date.
const std::vector<std::string> kAnswers = {
    kProfile,
    R"({"collabTokens": [{"collabToken": "tok1", "name": "", "type": "team"},
        {"collabToken": "tok2", "name": "Blue Team", "type": "team", "search_identifiers": ["blue", "b"],
         "profileSlots": [{"number": 1, "id": "s1", "label": "Home", "metadata": {"Metadata": ["profile-title"]}}]}]})",
    R"({"agents": [{"agentId": "a", "agentToken": "t1"}, {"AGENTID": "a", "agentToken": "t2"}]})",
    R"({"uuid": "u-1", "status": {"name": "running", "updated_at": "2020-02-29T23:59:59-1130"}, "progression": 40,
        "report": {"state": "done"}, "_links": {"self": {"href": "/api/v1/build/u-1"}}})",
    R"({"PUBLICKEYS":[{"publickey":"K","Signature":"S","expires":"20990101","other":1},
        {"publicKey":"L","signature":"T","expires":"20000230"}],"x":2})",
};

// Tokens for replacement and insertion at the edges of JSON: lone structural characters, broken
// escapes, a lone surrogate escape, numbers past the range of double and of 64-bit integers, times
// at the extreme years and offsets, an eight-digit expiry, a NUL byte, bytes that are not valid
// UTF-8, and a CRLF pair.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "null", "true", "[]", "{}", "0", "-0",
    "1e999", "-1e999", "1e308", "99999999999999999999", "-9223372036854775809", "18446744073709551615",
    "0.000000000000000000001", "2.9", "\"2017-03-28T09:34:20+0000\"", "\"9999-12-31T23:59:59-9959\"",
    "\"0000-01-01T00:00:00+9959\"", "\"20991231\"", std::string(1, '\0'), "\xff", "\xc3", "\r\n"};

std::string Mutate(const std::string& in, std::mt19937& rng) {
  using namespace moonquill::testing;
  // Built once on the first call; the nesting lambda captures nothing, so sharing it across calls
  // is harmless.
  static const std::vector<Edit> kEdits = {
      Truncation(), ByteChange(), RangeDeletion(10), JsonValueReplacement(kTokens),
      // Nesting around a value.
      [](std::string& s, std::mt19937& r) {
        // Guards the pick below, which would otherwise draw a position in an empty range.
        if (s.empty()) return;
        // The search starts at a picked position and takes the next ':', so the wrapping always
        // begins at an object member's value.
        const size_t at = s.find(':', Pick(r, s.size()));
        if (at == std::string::npos) return;
        // Adding 1 makes the depth at least 1, so each use really nests.
        const size_t depth = 1 + Pick(r, 200);
        s.insert(at + 1, std::string(depth, '['));
        // Closers go before the next ',' or '}' after the openers, or at the end if there is none.
        // `"ct": 1,` at depth 2 becomes `"ct":[[ 1]],`. A value that itself holds commas ends up
        // unbalanced, which is also useful input.
        const size_t end = s.find_first_of(",}", at + 1 + depth);
        s.insert(end == std::string::npos ? s.size() : end, std::string(depth, ']'));
      },
      TokenInsertion(kTokens)};
  return moonquill::testing::Mutate(in, rng, kEdits);
}

// Every way the client shows a decoded profile.
void Show(const Profile& p) {
  // "cpu" and "zz" are absent from every seed, so the missing-key path of each getter runs too.
  for (const char* metric : {"ct", "wt", "cpu", "io", "pmu", "nw", "rq", "zz"}) {
    (void)p.GetChangeAsPercent(metric);
    (void)p.Envelopes.GetTime(metric);
    (void)p.Envelopes.GetMemory(metric);
    (void)p.Envelopes.GetMemoryForComparison(metric);
    (void)p.Envelopes.GetTimeForComparison(metric);
    (void)p.Envelopes.GetInt(metric);
    if (p.Deltas) (void)p.Deltas->GetTime(metric);
  }
  (void)p.Envelopes.GetCount(" calls");
  (void)p.Envelopes.Keys();
  (void)p.Network().GetCount("");
  (void)p.DbQueries().GetTime("wt");
  (void)p.GraphURL();
  // The list holds copies of both optional reports, and either may be empty after a mutation.
  for (const auto& report : {p.Report, p.RecommendationReport}) {
    if (report) {
      (void)report->String();
      (void)report->DisplaySummary();
    }
  }
  // Only times that decoded are checked. A null or absent time stays unset and has no text to read
  // back. ASSERT_TRUE returns from Show alone, not from the whole test.
  for (const Time& t : {p.CreatedAt, p.UpdatedAt, p.Status.UpdatedAt}) {
    if (!t.set) continue;
    auto back = Time::Parse(t.String());
    ASSERT_TRUE(back.ok()) << t.String();
    EXPECT_EQ(back->unix_seconds, t.unix_seconds) << t.String();
    EXPECT_EQ(back->offset_seconds, t.offset_seconds) << t.String();
  }
}

// Success is needed only before a result is shown. Ignored results still count, since a crash or
// sanitizer report fails the run.
void DecodeEverything(const std::string& body) {
  Profile profile;
  if (DecodeProfile(body, &profile).ok()) Show(profile);
  ProfileSlot slot;
  if (DecodeProfileSlot(body, &slot).ok()) {
    Show(slot);
    (void)slot.String();
    (void)slot.Title();
  }
  CollabTokens tokens;
  if (DecodeCollabTokens(body, &tokens).ok()) {
    for (const auto& t : tokens.CollabTokens) {
      (void)t.Title();
      (void)t.MatchSearch("b");
      for (const auto& s : t.ProfileSlots) (void)s.String();
    }
  }
  Agents agents;
  if (DecodeAgents(body, &agents).ok()) (void)agents.Get("a");
  Build build;
  (void)DecodeBuild(body, &build);
  Array array;
  (void)array.UnmarshalJSON(body);
  // Verified splits the chain into kept keys and errors. The severity is read even when there are
  // no errors.
  auto chain = DecodeKeychain(body);
  if (chain.ok()) {
    (void)chain->String();
    auto [kept, errors] = chain->Verified();
    (void)errors.GetLogSeverity();
  }
}

// A fixed seed makes every run repeatable: 5 seeds times 400 mutations gives 2000 bodies.
TEST(RecordsFuzzTest, MutatedAnswersDecodeOrFail) {
  std::mt19937 rng(4105);
  for (const std::string& answer : kAnswers) {
    for (int i = 0; i < 400; ++i) DecodeEverything(Mutate(answer, rng));
  }
}

TEST(RecordsFuzzTest, RandomBytes) {
  std::mt19937 rng(4106);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 63, so the empty body is tried as well.
    std::string body(rng() % 64, '\0');
    // The alphabet has exactly 15 characters, so `% 15` never reaches the literal's terminating
    // NUL.
    for (char& c : body) c = "{}[]\":,0e-.tn\\ "[rng() % 15];
    DecodeEverything(body);
  }
}

// Nesting around the readers' limits, in the places that keep any JSON
// value, decoded on a thread as the refresh timers do.
TEST(RecordsFuzzTest, DeepNesting) {
  // Depths just under and just over both limits, plus depths far beyond them. Each is wrapped in
  // five places that keep arbitrary values, and also tried bare.
  for (int depth : {100, kMaxRecordDepth - 2, kMaxRecordDepth + 1, 5000, kMaxJsonDepth - 2, kMaxJsonDepth + 1, 100000}) {
    const std::string deep = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    for (const std::string& body :
         {"{\"metadata\": {\"metadata\": " + deep + "}}", "{\"envelope\": {\"ct\": " + deep + "}}",
          "{\"publicKeys\": [{\"publicKey\": " + deep + "}]}", "{\"arguments\": {\"a\": {\"b\": " + deep + "}}}",
          deep}) {
      // The lambda holds `body` by reference. Joining before the loop moves on keeps that
      // reference valid.
      std::thread t([&] { DecodeEverything(body); });
      t.join();
    }
  }
}

TEST(RecordsFuzzTest, TimesReadBackFromWhatTheyWrite) {
  std::mt19937 rng(4107);
  for (int i = 0; i < 20000; ++i) {
    // Days stop at 28, so every generated date exists. Offsets reach 99 hours and 59 minutes, the
    // same extremes as the seed tokens. The fraction is optional and up to nine digits.
    const std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}{:02d}{:02d}", rng() % 10000,
                                         1 + rng() % 12, 1 + rng() % 28, rng() % 24, rng() % 60, rng() % 60,
                                         rng() % 2 ? "" : "." + std::to_string(rng() % 1000000000),
                                         rng() % 2 ? '+' : '-', rng() % 100, rng() % 60);
    auto t = Time::Parse(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().message();
    // String drops the fraction ("11:34:20.5+0200" writes "11:34:20+0200"). That is why only the
    // instant and the offset are compared, not the text.
    auto back = Time::Parse(t->String());
    ASSERT_TRUE(back.ok()) << text << " wrote " << t->String();
    EXPECT_EQ(back->unix_seconds, t->unix_seconds) << text;
    EXPECT_EQ(back->offset_seconds, t->offset_seconds) << text;
  }
}

TEST(RecordsFuzzTest, KeyExpiryOfAnyText) {
  std::mt19937 rng(4108);
  for (int i = 0; i < 20000; ++i) {
    PublicKey key;
    // One key in three gets a random length from 0 to 11; the rest get the usual eight characters.
    key.Expires.resize(rng() % 3 == 0 ? rng() % 12 : 8);
    // About one character in eight is an arbitrary byte; the others are digits.
    for (char& c : key.Expires) c = rng() % 8 == 0 ? static_cast<char>(rng()) : static_cast<char>('0' + rng() % 10);
    auto at = key.ExpiresAt();
    // When the result is a finite time, it must be midnight of a date that prints back exactly as
    // the text. A normalized date such as "20000230" read as March 1 would fail here.
    if (at.ok() && *at != std::chrono::system_clock::time_point::max() &&
        *at != std::chrono::system_clock::time_point::min()) {
      const auto days = std::chrono::floor<std::chrono::days>(*at);
      const std::chrono::year_month_day date(days);
      EXPECT_EQ(fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(date.year()),
                            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())),
                key.Expires);
      EXPECT_EQ(*at, days);
    } else if (!at.ok()) {
      // Any text that fails to parse must count as expired.
      EXPECT_TRUE(key.Expired()) << Quote(key.Expires);
    } else {
      // Of the two extreme values, only the minimum means expired.
      EXPECT_EQ(key.Expired(), *at == std::chrono::system_clock::time_point::min()) << Quote(key.Expires);
    }
  }
}

}  // namespace
}  // namespace moonquill::agent::http
