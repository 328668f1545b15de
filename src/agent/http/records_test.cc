/*
 * Tests fix the display formats and the decoders of the service records. The formatters are
 * checked for numbers, byte sizes and microsecond durations. The cost maps come in list or object
 * form, are added key by key, and are rendered as text. Profiles are decoded with keys in any
 * case, times with offsets, argument groups and reports. Slots, collaboration tokens, agents and
 * builds are checked for their titles, searches and lookups. The helpers Costs and DecodedProfile
 * record a failed decode and still return the value, so the later expectations also report.
 */
#include "agent/http/records.h"

#include <gtest/gtest.h>

#include "agent/http/display.h"

namespace moonquill::agent::http {
namespace {

TEST(DisplayTest, FormatNumber) {
  struct Case {
    double n;
    int decimals;
    std::string want;
  };
  // The table fixes the rounding rules. 999.6 with 2 becomes "1000" with no decimal part. Trailing
  // zeros are dropped ("1.5", not "1.50"). 0.5 with 0 rounds up to "1". 123456 with 0 keeps its
  // leading digits as "123000".
  for (const Case& c : std::vector<Case>{{0, 3, "0"},
                                         {999.6, 2, "1000"},
                                         {-12.34, 2, "-12"},
                                         {1.2345, 3, "1.23"},
                                         {1.5, 3, "1.5"},
                                         {0.0012345, 6, "0.00123"},
                                         {123456, 0, "123000"},
                                         {0.5, 0, "1"}}) {
    EXPECT_EQ(formatNumber(c.n, c.decimals), c.want) << c.n;
  }
}

TEST(DisplayTest, ShortDecimal) {
  // A whole number has no ".0". A value as small as 1e-7 prints as "0".
  EXPECT_EQ(ShortDecimal(1.5), "1.5");
  EXPECT_EQ(ShortDecimal(2), "2");
  EXPECT_EQ(ShortDecimal(-0.25), "-0.25");
  EXPECT_EQ(ShortDecimal(1e-7), "0");
  EXPECT_EQ(ShortDecimal(100), "100");
}

TEST(DisplayTest, ByteSize) {
  struct Case {
    double bytes;
    std::string want;
  };
  // Units step by 1024 (1536 is 1.5KB) and stop at GB, so 5 TiB is 5120GB. 1000 bytes is about
  // 0.98 KiB and shows as "1KB". 123456789 bytes is about 117.7 MiB and shows as "118MB".
  // Fractions of a byte become "0B", and negatives keep their sign.
  for (const Case& c : std::vector<Case>{{500, "500B"},
                                         {1536, "1.5KB"},
                                         {1000, "1KB"},
                                         {1048576, "1MB"},
                                         {5.0 * 1024 * 1024 * 1024 * 1024, "5120GB"},
                                         {0, "0B"},
                                         {0.4, "0B"},
                                         {-1536, "-1.5KB"},
                                         {1, "1B"},
                                         {20971520, "20MB"},
                                         {123456789, "118MB"}}) {
    EXPECT_EQ(ByteSize(c.bytes).String(), c.want) << c.bytes;
  }
}

TEST(DisplayTest, MicrosecondDuration) {
  struct Case {
    double us;
    std::string want;
  };
  // Below 1000 the unit stays µs, even when rounding gives 1000 (999.6). 1234 becomes "1.23ms" and
  // 12345678 becomes "12.3s". From 60 s on the value is split into h, min and s, and zero parts
  // are left out: 3723000000 is "1h 2min 3s", while 3600000000 is just "1h". A negative value gets
  // one leading sign.
  for (const Case& c : std::vector<Case>{{532, "532µs"},
                                         {1234, "1.23ms"},
                                         {12345678, "12.3s"},
                                         {61000000, "1min 1s"},
                                         {3600000000, "1h"},
                                         {999.6, "1000µs"},
                                         {59000000, "59s"},
                                         {0, "0µs"},
                                         {3723000000, "1h 2min 3s"},
                                         {-1234, "-1.23ms"},
                                         {-61000000, "-1min 1s"}}) {
    EXPECT_EQ(MicrosecondDuration(c.us).String(), c.want) << c.us;
  }
  EXPECT_EQ(MicrosecondDuration(-5).Abs().value, 5);
}

ProfileCosts Costs(const std::string& json) {
  ProfileCosts c;
  EXPECT_TRUE(c.UnmarshalJSON(json).ok()) << json;
  return c;
}

TEST(ProfileCostsTest, Texts) {
  // "zero" and "neg" separate the comparison forms' zero and sign handling from a missing key.
  ProfileCosts c = Costs(R"({"ct": 3, "wt": 1234, "pmu": 1536, "zero": 0, "neg": -1536})");
  // GetCount renders the "ct" count followed by the given suffix.
  EXPECT_EQ(c.GetCount(" rq"), "3 rq");
  EXPECT_EQ(c.GetCount(""), "3");
  EXPECT_EQ(c.GetTime("wt"), "1.23ms");
  EXPECT_EQ(c.GetTime("cpu"), "n/a");
  EXPECT_EQ(c.GetMemory("pmu"), "1.5KB");
  EXPECT_EQ(c.GetMemory("nw"), "n/a");
  EXPECT_EQ(c.GetMemoryForComparison("pmu"), "+1.5KB");
  EXPECT_EQ(c.GetMemoryForComparison("zero"), "");
  EXPECT_EQ(c.GetMemoryForComparison("neg"), "-1.5KB");
  EXPECT_EQ(c.GetMemoryForComparison("nw"), "");
  EXPECT_EQ(c.GetTimeForComparison("zero"), "+0µs");
  EXPECT_EQ(c.GetTimeForComparison("wt"), "+1.23ms");
  EXPECT_EQ(c.GetTimeForComparison("cpu"), "");
  EXPECT_EQ(Costs("{}").GetCount("x"), "n/a");
  // A list-form value has no keys, so every lookup gives "n/a".
  EXPECT_EQ(Costs("[]").GetTime("wt"), "n/a");
}

TEST(ArrayTest, ListOrObject) {
  // A list ignores SetInt and reports no keys.
  Array list;
  ASSERT_TRUE(list.UnmarshalJSON(R"(["a", 1])").ok());
  EXPECT_TRUE(list.IsSlice());
  EXPECT_EQ(list.Len(), 2u);
  EXPECT_TRUE(list.Keys().empty());
  list.SetInt("x", 1);
  EXPECT_FALSE(list.HasKey("x"));

  Array null;
  // null decodes as an empty list, not as a map.
  ASSERT_TRUE(null.UnmarshalJSON("null").ok());
  EXPECT_TRUE(null.IsSlice());

  Array obj;
  ASSERT_TRUE(obj.UnmarshalJSON(R"({"b": 2.9, "a": -2.9, "s": "on", "i": 7})").ok());
  EXPECT_TRUE(obj.IsMap());
  // Keys come back sorted, not in the order they appeared in the answer.
  EXPECT_EQ(obj.Keys(), (std::vector<std::string>{"a", "b", "i", "s"}));
  // GetInt truncates toward zero (2.9 gives 2, -2.9 gives -2). A string gives 0 from GetInt, and a
  // number gives "" from GetString.
  EXPECT_EQ(obj.GetInt("b"), 2);
  EXPECT_EQ(obj.GetInt("a"), -2);
  EXPECT_EQ(obj.GetInt("s"), 0);
  EXPECT_EQ(obj.GetFloat("i"), 7);
  EXPECT_EQ(obj.GetString("s"), "on");
  EXPECT_EQ(obj.GetString("i"), "");
  obj.SetString("t", "x");
  EXPECT_EQ(obj.Len(), 5u);

  Array bad;
  // A top-level string and broken JSON are both refused.
  EXPECT_FALSE(bad.UnmarshalJSON("\"text\"").ok());
  EXPECT_FALSE(bad.UnmarshalJSON("{").ok());
}

TEST(ProfileCostsTest, AddSumsEveryKey) {
  // Values are summed key by key. The string "x" adds as 0, so "s" ends at 1. "wt" and "io" each
  // appear once and keep their values.
  ProfileCosts sum = Costs(R"({"ct": 1, "wt": 10, "s": "x"})");
  sum.Add(Costs(R"({"ct": 2, "io": 5, "s": 1})"));
  EXPECT_EQ(sum.GetFloat("ct"), 3);
  EXPECT_EQ(sum.GetFloat("wt"), 10);
  EXPECT_EQ(sum.GetFloat("io"), 5);
  EXPECT_EQ(sum.GetFloat("s"), 1);
  // A list-form value ignores Add. A default-constructed one, by contrast, accepts the keys.
  ProfileCosts list = Costs("[]");
  list.Add(Costs(R"({"ct": 2})"));
  EXPECT_FALSE(list.HasKey("ct"));
  ProfileCosts fresh;  // never decoded
  fresh.Add(Costs(R"({"ct": 2})"));
  EXPECT_EQ(fresh.GetFloat("ct"), 2);
}

Profile DecodedProfile(const std::string& json) {
  Profile p;
  Error err = DecodeProfile(json, &p);
  EXPECT_TRUE(err.ok()) << err.message();
  return p;
}

TEST(ProfileTest, ChangeAsPercent) {
  struct Case {
    std::string envelope;
    std::string delta;
    std::string want;
  };
  // Each envelope and delta pair adds up to 100, so the wanted text is the delta as a percent: 90
  // and 10 give "+10.0%". A zero delta gives "none", 0.5 gives "n/s", and zeros everywhere give
  // "n/a".
  for (const Case& c : std::vector<Case>{{"100", "0", "none"},
                                         {"100", "0.5", "n/s"},
                                         {"90", "10", "+10.0%"},
                                         {"110", "-10", "-10.0%"},
                                         {"75", "25", "+25.0%"},
                                         {"0", "0", "n/a"}}) {
    Profile p = DecodedProfile(R"({"envelope": {"wt": )" + c.envelope + R"(}, "delta": {"wt": )" + c.delta + "}}");
    EXPECT_EQ(p.GetChangeAsPercent("wt"), c.want) << c.envelope << " " << c.delta;
    EXPECT_EQ(p.GetChangeAsPercent("cpu"), "n/a");
  }
  // Without a "delta" member, Deltas stays empty and every change reads "n/a".
  Profile no_delta = DecodedProfile(R"({"envelope": {"wt": 100}})");
  EXPECT_FALSE(no_delta.Deltas.has_value());
  EXPECT_EQ(no_delta.GetChangeAsPercent("wt"), "n/a");
}

TEST(ProfileTest, DecodesKeysInAnyCase) {
  Profile p = DecodedProfile(R"({
    "_links": {"graph_url": {"href": "https://svc/graph"}},
    "ID": "abc", "Label": "home", "status": {"NAME": "finished", "updated_at": "2017-03-28T09:34:20+0000"},
    "created_at": "2017-03-28T11:34:20.5+0200", "updated_at": null,
    "envelope": {"ct": 1, "wt": 2},
    "arguments": {"http": {"GET /a": {"ct": 2, "wt": 100}, "GET /b": {"ct": 1, "wt": 50}},
                  "sql": {"SELECT ?": {"ct": 3}}, "other": {"x": {"ct": 9}}},
    "layers": {"http": "http.requests", "sql": "sql.queries"},
    "report": {"state": "failed", "tests": [{"name": "a", "state": "failed"}, {"name": "b", "state": "errored"},
                                              {"name": "c", "state": "failed"}]},
    "unknown": [1, 2]})");
  EXPECT_EQ(p.ID, "abc");
  EXPECT_EQ(p.Label, "home");
  EXPECT_EQ(p.GraphURL(), "https://svc/graph");
  EXPECT_EQ(p.Status.Name, "finished");
  // 11:34:20.5+0200 is the same instant as 09:34:20+0000. Its text keeps the +0200 offset but
  // loses the fraction.
  EXPECT_EQ(p.Status.UpdatedAt.String(), "2017-03-28T09:34:20+0000");
  EXPECT_EQ(p.CreatedAt.unix_seconds, p.Status.UpdatedAt.unix_seconds);
  EXPECT_EQ(p.CreatedAt.String(), "2017-03-28T11:34:20+0200");
  EXPECT_FALSE(p.UpdatedAt.set);
  ProfileCosts net = p.Network();
  // The "http" group is summed: ct is 2 + 1 = 3 and wt is 100 + 50 = 150. The "other" group is not
  // named in "layers" and is not counted.
  EXPECT_EQ(net.GetFloat("ct"), 3);
  EXPECT_EQ(net.GetFloat("wt"), 150);
  EXPECT_EQ(p.DbQueries().GetFloat("ct"), 3);
  ASSERT_TRUE(p.Report.has_value());
  // One errored and two failed tests give the summary; a recommendation report that was not sent
  // stays empty.
  EXPECT_EQ(p.Report->DisplaySummary(), "1 errored, 2 failing tests");
  EXPECT_TRUE(p.Report->IsFailed());
  EXPECT_FALSE(p.RecommendationReport.has_value());
}

TEST(ProfileTest, EmptyArgumentsAndBadValues) {
  // An empty list of arguments still yields an empty map from Network.
  Profile p = DecodedProfile(R"({"arguments": []})");
  EXPECT_TRUE(p.Args.empty());
  EXPECT_TRUE(p.Network().IsMap());
  EXPECT_EQ(p.Network().Len(), 0u);
  Profile q;
  // Each of these must fail: a space in place of "T", February 30, a numeric id, and text that is
  // not JSON.
  EXPECT_FALSE(DecodeProfile(R"({"created_at": "2017-03-28 09:34:20"})", &q).ok());
  EXPECT_FALSE(DecodeProfile(R"({"created_at": "2017-02-30T09:34:20+0000"})", &q).ok());
  EXPECT_FALSE(DecodeProfile(R"({"id": 5})", &q).ok());
  EXPECT_FALSE(DecodeProfile("not json", &q).ok());
}

TEST(ProfileReportTest, Summary) {
  auto report = [](std::vector<std::string> states) {
    ProfileReport r;
    for (auto& s : states) r.Tests.push_back({"t", s});
    return r.DisplaySummary();
  };
  // Skipped tests are not counted, so a report with only skipped tests has no summary. Errored
  // comes before the other counts, failed tests read "failing", and "test" is plural only past
  // one.
  EXPECT_EQ(report({}), "");
  EXPECT_EQ(report({"skipped"}), "");
  EXPECT_EQ(report({"successful"}), "1 successful test");
  EXPECT_EQ(report({"errored", "failed", "failed"}), "1 errored, 2 failing tests");
  EXPECT_EQ(report({"successful", "successful", "errored"}), "1 errored, 2 successful tests");
  ProfileReport r{"partially failed", {}};
  // String capitalizes each word of the state.
  EXPECT_EQ(r.String(), "Partially Failed");
  EXPECT_EQ((ProfileReport{"successful", {}}).String(), "Successful");
}

TEST(ProfileSlotTest, Texts) {
  struct Case {
    std::string json;
    std::string want;
    std::string title;
  };
  // String is "#" plus the number plus "." and a title. An empty slot shows "New reference" while
  // Title keeps its label. A "profile-title" under metadata.metadata becomes the title, but a list
  // under "Metadata" does not.
  for (const Case& c : std::vector<Case>{
           {R"({"number": 3, "id": "1234"})", "#3. Untitled", "Untitled"},
           {R"({"number": 3, "id": "1234", "label": "Home"})", "#3. Home", "Home"},
           {R"({"number": 4, "id": "1234", "empty": true, "label": "x"})", "#4. New reference", "x"},
           {R"({"number": 0, "id": "00000000-0000-0000-0000-000000000000"})", "#0.", "Untitled"},
           {R"({"number": 1, "id": "00000000-0000-0000-0000-000000000000", "label": "None"})", "#1. None", "None"},
           {R"({"number": 5, "id": "9", "metadata": {"metadata": {"profile-title": "From meta"}}})", "#5. From meta",
            "From meta"},
           {R"({"number": 6, "id": "9", "metadata": {"Metadata": ["profile-title"]}})", "#6. Untitled", "Untitled"},
       }) {
    ProfileSlot slot;
    ASSERT_TRUE(DecodeProfileSlot(c.json, &slot).ok()) << c.json;
    EXPECT_EQ(slot.String(), c.want) << c.json;
    EXPECT_EQ(slot.Title(), c.title) << c.json;
  }
  ProfileSlot none;
  // IsNoReference depends on this id. Moving Empty to another id turns the slot into one for a new
  // reference.
  none.ID = std::string(kNoReferenceID);
  none.Empty = true;
  EXPECT_TRUE(none.IsNoReference());
  EXPECT_FALSE(none.IsForNewReference());
  none.ID = "1";
  EXPECT_TRUE(none.IsForNewReference());
}

// Values kept whole (metadata, options) are copied level by level: an
// answer nested thousands deep once overflowed the stack.
TEST(ProfileSlotTest, DeeplyNestedAnswerIsRefused) {
  // The outer objects add three levels around the brackets, so kMaxRecordDepth - 4 stays within
  // the limit.
  auto nested = [](int depth) {
    return R"({"metadata": {"metadata": {"profile-title": "t", "x": )" + std::string(depth, '[') +
           std::string(depth, ']') + "}}}";
  };
  ProfileSlot slot;
  Error err = DecodeProfileSlot(nested(5000), &slot);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "exceeded max depth");
  ASSERT_TRUE(DecodeProfileSlot(nested(kMaxRecordDepth - 4), &slot).ok());
  EXPECT_EQ(slot.Title(), "t");
  Array array;
  // Array alone refuses deep input with the same message.
  EXPECT_EQ(array.UnmarshalJSON(std::string(5000, '[') + std::string(5000, ']')).message(), "exceeded max depth");
}

TEST(CollabTokenTest, Choices) {
  CollabTokens tokens;
  ASSERT_TRUE(DecodeCollabTokens(R"({"collabTokens": [
      {"collabToken": "tok1", "name": "", "type": "team"},
      {"collabToken": "tok2", "name": "Blue Team", "type": "team", "search_identifiers": ["blue", "b"],
       "profileSlots": [{"number": 1, "id": "s1", "label": "Home"}]}]})",
                                 &tokens)
                  .ok());
  ASSERT_EQ(tokens.CollabTokens.size(), 2u);
  const CollabToken& mine = tokens.CollabTokens[0];
  const CollabToken& team = tokens.CollabTokens[1];
  // An empty name makes the token personal, and its title becomes "Yours".
  EXPECT_TRUE(mine.IsPersonal());
  EXPECT_EQ(mine.Title(), "Yours");
  EXPECT_EQ(team.Title(), "Blue Team");
  EXPECT_EQ(team.ProfileSlots.at(0).String(), "#1. Home");
  // The empty query matches nothing. "b" matches a search identifier, "tok2" matches the token,
  // and "blue t" matches part of the lower-cased name "blue team".
  EXPECT_FALSE(team.MatchSearch(""));
  EXPECT_TRUE(team.MatchSearch("b"));
  EXPECT_TRUE(team.MatchSearch("tok2"));
  EXPECT_TRUE(team.MatchSearch("blue t"));
  EXPECT_FALSE(team.MatchSearch("Blue"));  // the search text is not lower-cased
  CollabTokens none;
  // An answer without "collabTokens" decodes to no tokens and no error.
  ASSERT_TRUE(DecodeCollabTokens("{}", &none).ok());
  EXPECT_TRUE(none.CollabTokens.empty());
}

TEST(AgentsTest, Get) {
  Agents agents;
  ASSERT_TRUE(DecodeAgents(R"({"agents": [{"agentId": "a", "agentToken": "t1"}, {"AGENTID": "a", "agentToken": "t2"}]})",
                           &agents)
                  .ok());
  // Both entries carry id "a" (the second under an upper-case key), and Get returns the first. An
  // unknown id gives null.
  ASSERT_NE(agents.Get("a"), nullptr);
  EXPECT_EQ(agents.Get("a")->Token, "t1");
  EXPECT_EQ(agents.Get("b"), nullptr);
}

TEST(BuildTest, AnswerKeysReplaceOnlyWhatTheyName) {
  Build build;
  // Env and Title are set before decoding. They must survive, because the answer does not name
  // them.
  build.Env = "env-1";
  build.Title = "mine";
  ASSERT_TRUE(DecodeBuild(R"({"uuid": "u-1", "status": {"name": "running"}, "progression": 40,
                               "_links": {"self": {"href": "/api/v1/build/u-1"}}})",
                          &build)
                  .ok());
  EXPECT_EQ(build.UUID, "u-1");
  ASSERT_TRUE(build.Status.has_value());
  EXPECT_EQ(build.Status->Name, "running");
  EXPECT_EQ(build.Progression, 40);
  // Links are looked up by name; "other" is absent.
  EXPECT_EQ(GetLink(build.Links, "self"), "/api/v1/build/u-1");
  EXPECT_TRUE(HasLink(build.Links, "self"));
  EXPECT_FALSE(HasLink(build.Links, "other"));
  EXPECT_EQ(build.Title, "mine");
  EXPECT_EQ(build.Env, "env-1");
  // No "report" member means no report.
  EXPECT_FALSE(build.Report.has_value());
}

}  // namespace
}  // namespace moonquill::agent::http
