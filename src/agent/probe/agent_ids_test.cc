// The agent-id list of a probe query: which agents it names, how a first
// request is answered for each form of the list, and what answering a
// forged list of a million items costs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "agent/log/log.h"
#include "agent/probe/protocol.h"
#include "agent/probe/slots.h"

// The heap bytes a thread takes are counted by the sanitizer's allocator
// when there is one (its hooks see every allocation), else by the
// replaced allocation functions below.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MOONQUILL_SANITIZER_HOOKS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

// Trivially initialised, so that reading them from an allocation needs no
// allocation of its own.
constinit thread_local bool counting = false;
constinit thread_local size_t counted_bytes = 0;

void Count(size_t size) {
  if (counting) counted_bytes += size;
}

}  // namespace

#if !defined(MOONQUILL_SANITIZER_HOOKS)
// GCC cannot see that the replaced functions pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  Count(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace moonquill::agent::probe {
namespace {

// The heap bytes the calling thread takes while `fn` runs (what other
// threads take does not count).
size_t HeapBytesTakenBy(const std::function<void()>& fn) {
#if defined(MOONQUILL_SANITIZER_HOOKS)
  static const bool installed = [] {
    return __sanitizer_install_malloc_and_free_hooks([](const volatile void*, size_t size) { Count(size); },
                                                     [](const volatile void*) {}) != 0;
  }();
  EXPECT_TRUE(installed);
#endif
  counted_bytes = 0;
  counting = true;
  fn();
  counting = false;
  return counted_bytes;
}

// Answers the first request of a new profile whose accepted ids are
// `accepted`, with every signature taken as valid.
struct FirstAnswer {
  std::string text;                  // the answer's text
  std::vector<std::string> targets;  // the ids the profile would be uploaded for
};

FirstAnswer AnswerFirst(const std::vector<std::string>& lines, const std::vector<std::string>& accepted) {
  auto request = NewRequest(lines);
  EXPECT_TRUE(request.ok()) << request.error().message();
  if (!request.ok()) return {};
  log::CaptureLogger logs;
  auto profile = std::make_shared<Profile>(
      accepted, [](const std::string&, const std::string&) { return true; }, logs.logger());
  auto [answer, final] = profile->Handle(*request, false);
  return {answer->String(), profile->AgentIDs()};
}

// Every form of the list answers as it always has: the items are the
// decoded value of the signed part's first `agentIds` split at every ",",
// empty items included; an empty id never matches; the refusal repeats the
// list as given.
TEST(AgentIdsTest, EveryFormOfTheListIsAnsweredAsBefore) {
  const std::string rest = "expires=4102444800";
  const std::string sig = "&signature=s";
  const std::string go = "continue=false&first_sample=true\n";
  auto refused = [](std::string_view accepted, std::string_view given) {
    return "204 Agents '" + std::string(accepted) + "' are not targeted, '" + std::string(given) + "' given\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> accepted;
    std::vector<std::string> ids;  // AgentIDs() of the request
    std::string answer;
    std::vector<std::string> targets;  // only for an accepted request
  } cases[] = {
      {"no key", {"Moonquill-Query: " + rest + sig}, {"srv"}, {""}, refused("srv", ""), {}},
      {"empty", {"Moonquill-Query: agentIds=&" + rest + sig}, {"srv"}, {""}, refused("srv", ""), {}},
      {"the id", {"Moonquill-Query: agentIds=srv&" + rest + sig}, {"srv"}, {"srv"}, go, {"srv"}},
      {"second", {"Moonquill-Query: agentIds=other,srv&" + rest + sig}, {"srv"}, {"other", "srv"}, go,
       {"other", "srv"}},
      {"empty items after", {"Moonquill-Query: agentIds=srv,,&" + rest + sig}, {"srv"}, {"srv", "", ""}, go,
       {"srv", "", ""}},
      {"empty items before", {"Moonquill-Query: agentIds=,,,srv&" + rest + sig}, {"srv"}, {"", "", "", "srv"}, go,
       {"", "", "", "srv"}},
      {"twice", {"Moonquill-Query: agentIds=srv,srv&" + rest + sig}, {"srv"}, {"srv", "srv"}, go, {"srv", "srv"}},
      {"only commas", {"Moonquill-Query: agentIds=,,,&" + rest + sig}, {"srv"}, {"", "", "", ""},
       refused("srv", ",,,"), {}},
      {"split id", {"Moonquill-Query: agentIds=sr,v&" + rest + sig}, {"srv"}, {"sr", "v"}, refused("srv", "sr,v"), {}},
      {"longer ids", {"Moonquill-Query: agentIds=srvx,xsrv&" + rest + sig}, {"srv"}, {"srvx", "xsrv"},
       refused("srv", "srvx,xsrv"), {}},
      {"other case", {"Moonquill-Query: agentIds=SRV&" + rest + sig}, {"srv"}, {"SRV"}, refused("srv", "SRV"), {}},
      {"blank", {"Moonquill-Query: agentIds=%20srv,srv+&" + rest + sig}, {"srv"}, {" srv", "srv "},
       refused("srv", " srv,srv "), {}},
      {"escaped comma", {"Moonquill-Query: agentIds=a+b%2Csrv&" + rest + sig}, {"srv"}, {"a b", "srv"}, go,
       {"a b", "srv"}},
      {"first value counts", {"Moonquill-Query: agentIds=other&agentIds=srv&" + rest + sig}, {"srv"}, {"other"},
       refused("srv", "other"), {}},
      {"unsigned", {"Moonquill-Query: " + rest + sig + "&agentIds=srv"}, {"srv"}, {""}, refused("srv", ""), {}},
      {"empty accepted id", {"Moonquill-Query: agentIds=,&" + rest + sig}, {""}, {"", ""}, refused("", ","), {}},
      {"several accepted", {"Moonquill-Query: agentIds=b&" + rest + sig}, {"a", "b"}, {"b"}, go, {"b"}},
      {"several refused", {"Moonquill-Query: agentIds=c,&" + rest + sig}, {"a", "b"}, {"c", ""},
       refused("a,b", "c,"), {}},
      {"probe's own id", {"Moonquill-Query: agentIds=srv,p1&" + rest + sig, "Moonquill-Auth: p1:secret"}, {"srv"},
       {"srv", "p1"}, go, {"srv", "p1"}},
      {"probe's own id missing", {"Moonquill-Query: agentIds=srv&" + rest + sig, "Moonquill-Auth: p1:secret"},
       {"srv"}, {"srv"}, refused("p1", "srv"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest(c.lines);
    ASSERT_TRUE(request.ok()) << request.error().message();
    EXPECT_EQ(request->AgentIDs(), c.ids);
    for (const auto& id : c.ids) EXPECT_EQ(request->Targets(id), !id.empty()) << id;
    for (const auto& id : {"s", "rv", ",", "srv,", "sr,v"}) EXPECT_FALSE(request->Targets(id)) << id;
    FirstAnswer answer = AnswerFirst(c.lines, c.accepted);
    EXPECT_EQ(answer.text, c.answer);
    EXPECT_EQ(answer.targets, c.targets);
  }
}

// A forged first request may carry a megabyte of agent ids: answering it
// takes heap in line with that megabyte, as for a single id of the same
// size, instead of a string per item (32 bytes or more each, for items of
// one byte or none). Counted on this thread while the profile answers and
// the answer's text is made.
TEST(AgentIdsTest, AnsweringAMegabyteOfIdsTakesHeapInLineWithIt) {
  constexpr size_t kListBytes = size_t{1} << 20;
  std::string one_byte_ids;
  while (one_byte_ids.size() < kListBytes) one_byte_ids += "a,";
  struct Case {
    std::string name;
    std::string list;
    std::string answer_starts;
  } cases[] = {
      // First: what every other case is held to.
      {"one long id", std::string(kListBytes, 'i'), "204 Agents 'srv' are not targeted, 'iii"},
      {"commas", std::string(kListBytes, ','), "204 Agents 'srv' are not targeted, ',,,"},
      {"one-byte ids", one_byte_ids, "204 Agents 'srv' are not targeted, 'a,a,"},
      // Targeted, then refused by the signature nobody made.
      {"the id among commas", "srv" + std::string(kListBytes, ','), "205 Signature 'x' is invalid\n"},
  };
  size_t one_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest({"Moonquill-Query: agentIds=" + c.list + "&expires=4102444800&signature=x"});
    ASSERT_TRUE(request.ok());
    // The daemon's own level.
    log::CaptureLogger logs(log::lib::kError);
    auto profile = std::make_shared<Profile>(
        std::vector<std::string>{"srv"}, [](const std::string&, const std::string&) { return false; },
        logs.logger());
    std::string answer;
    size_t taken = HeapBytesTakenBy([&] { answer = profile->Handle(*request, false).first->String(); });
    EXPECT_TRUE(answer.starts_with(c.answer_starts)) << answer.substr(0, 80);
    if (one_id == 0) {
      one_id = taken;
      // The list is copied a few times over: read, repeated in the refusal.
      EXPECT_LE(taken, 16 * kListBytes);
    } else {
      EXPECT_LE(taken, 2 * one_id) << "a single id of the same size: " << one_id;
    }
  }
}

}  // namespace
}  // namespace moonquill::agent::probe
