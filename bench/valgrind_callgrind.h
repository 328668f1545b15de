// A callgrind file as valgrind's callgrind tool writes it for a C program:
// object, file and function names compressed, each function's cost lines
// with positions relative to the line before ("+3", "-2", "*") and now and
// then absolute, calls with their target position and the call's cost.
//
//   ValgrindCallgrind(bytes, instr): about `bytes` of such a file; with
//   `instr` the positions are "instr line" (--dump-instr=yes: a hex address
//   and a line), else "line" (the default).
//   ValgrindChain(events, functions): a chain of `functions` functions, each
//   calling the next once, over `events` events (valgrind's cache and
//   branch simulation give 13) of which the cost lines give the first two;
//   each call carries what its callee costs, as valgrind writes it. 215,000
//   functions make about 16 MB: a graph of many nodes and few values each.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace moonquill::bench {

inline std::string ValgrindCallgrind(size_t bytes, bool instr) {
  constexpr int kFunctions = 4000;
  constexpr int kFiles = 300;
  std::mt19937 rng(13);
  std::string s = "# callgrind format\nversion: 1\ncreator: callgrind-3.19.0\npid: 4242\ncmd:  ./program\npart: 1\n\n";
  s += instr ? "positions: instr line\n" : "positions: line\n";
  s += "events: Ir\nsummary: 987654321\n\n";
  std::vector<bool> fn_named(kFunctions, false);
  std::vector<bool> fl_named(kFiles, false);
  auto name = [&](std::vector<bool>& named, const char* key, int id, const std::string& text) {
    s += key;
    s += "=(" + std::to_string(id + 1) + ")";
    if (!named[id]) {
      s += " " + text;
      named[id] = true;
    }
    s += '\n';
  };
  auto rel = [&](int64_t d) { return d == 0 ? std::string("*") : d > 0 ? "+" + std::to_string(d) : std::to_string(d); };
  auto hex = [](uint64_t v) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    do {
      h.insert(h.begin(), digits[v & 15]);
      v >>= 4;
    } while (v != 0);
    return "0x" + h;
  };
  uint64_t addr = 0;
  int64_t line = 0;
  auto position = [&](bool absolute) {
    std::string p;
    if (instr) {
      const int64_t step = static_cast<int64_t>(rng() % 8) + 1;
      p = absolute ? hex(addr += static_cast<uint64_t>(step) * 16) : rel(step);
      if (!absolute) addr += static_cast<uint64_t>(step);
      p += ' ';
    }
    const int64_t d = static_cast<int64_t>(rng() % 7) - 3;
    if (absolute || line + d < 1) {
      line = static_cast<int64_t>(rng() % 900) + 10;
      p += std::to_string(line);
    } else {
      line += d;
      p += rel(d);
    }
    return p;
  };
  while (s.size() < bytes) {
    const int f = static_cast<int>(rng() % kFunctions);
    name(fl_named, "fl", f % kFiles, "./src/module" + std::to_string(f % kFiles) + ".c");
    name(fn_named, "fn", f, "function_" + std::to_string(f));
    addr = 0x401000 + static_cast<uint64_t>(f) * 0x400;
    s += position(true) + " " + std::to_string(rng() % 50 + 1) + "\n";
    for (int l = static_cast<int>(rng() % 16) + 4; l > 0; --l) {
      s += position(false) + " " + std::to_string(rng() % 2000 + 1) + "\n";
      if (rng() % 6 == 0) {
        const int g = static_cast<int>((f * 31 + rng() % 5) % kFunctions);
        if (g % kFiles != f % kFiles) {
          name(fl_named, "cfi", g % kFiles, "./src/module" + std::to_string(g % kFiles) + ".c");
        }
        name(fn_named, "cfn", g, "function_" + std::to_string(g));
        s += "calls=" + std::to_string(rng() % 40 + 1) + " " +
             (instr ? hex(0x401000 + static_cast<uint64_t>(g) * 0x400) + " " : std::string()) +
             std::to_string(rng() % 900 + 10) + "\n";
        s += position(false) + " " + std::to_string(rng() % 100000 + 1) + "\n";
      }
    }
    s += '\n';
  }
  return s;
}

inline std::string ValgrindChain(size_t events, int functions) {
  std::string s = "# callgrind format\nversion: 1\ncreator: callgrind-3.19.0\npid: 4242\ncmd:  ./chain\npart: 1\n\n"
                  "positions: line\nevents:";
  for (size_t i = 0; i < events; ++i) s += " E" + std::to_string(i);
  std::string rest;
  for (size_t i = 2; i < events; ++i) rest += " 0";
  const auto n = static_cast<int64_t>(functions);
  const std::string total = std::to_string(3 * n) + " " + std::to_string(n) + rest + "\n";
  s += "\nsummary: " + total + "\nob=(1) /chain\nfl=(1) chain.c\nfn=(1) function_1\n";
  for (int64_t i = 1; i <= n; ++i) {
    if (i > 1) s += "fn=(" + std::to_string(i) + ")\n";
    s += "16 3 1\n";
    if (i < n) {
      const std::string next = std::to_string(i + 1);
      s += "cfn=(" + next + ") function_" + next + "\ncalls=1 16\n16 " + std::to_string(3 * (n - i)) + " " +
           std::to_string(n - i) + "\n";
    }
    s += '\n';
  }
  return s + "totals: " + total;
}

}  // namespace moonquill::bench
