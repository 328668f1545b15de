// Seeded edits of valid inputs, for the mutation tests of the readers of
// files, peers' messages and service answers: truncations, changed bytes,
// deleted and repeated ranges, inserted tokens, and the edits of line- and
// JSON-shaped texts. Header only, so that the tests of the lowest packages
// can use it without linking this folder's library.
//
// Thread safety: the functions use only their arguments; give each thread
// its own generator.
//
// Note for test files inside namespace moonquill: this namespace is
// moonquill::testing, so name GoogleTest's as ::testing.
#pragma once

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace moonquill::testing {

// One edit of a text in place.
using Edit = std::function<void(std::string& s, std::mt19937& rng)>;

// A number in [0, n).
inline size_t Pick(std::mt19937& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

inline Edit Truncation() {
  return [](std::string& s, std::mt19937& rng) { s.resize(Pick(rng, s.size() + 1)); };
}

// One byte set to any value.
inline Edit ByteChange() {
  return [](std::string& s, std::mt19937& rng) {
    if (!s.empty()) s[Pick(rng, s.size())] = static_cast<char>(Pick(rng, 256));
  };
}

// One byte set to a character of `alphabet`.
inline Edit CharChange(std::string alphabet) {
  return [alphabet](std::string& s, std::mt19937& rng) {
    if (!s.empty()) s[Pick(rng, s.size())] = alphabet[Pick(rng, alphabet.size())];
  };
}

// Up to `max` bytes deleted.
inline Edit RangeDeletion(size_t max) {
  return [max](std::string& s, std::mt19937& rng) {
    if (!s.empty()) s.erase(Pick(rng, s.size()), 1 + Pick(rng, max));
  };
}

// Up to `max` bytes repeated where they stand.
inline Edit RangeRepetition(size_t max) {
  return [max](std::string& s, std::mt19937& rng) {
    if (s.empty()) return;
    const size_t at = Pick(rng, s.size());
    s.insert(at, s.substr(at, 1 + Pick(rng, max)));
  };
}

// One of `tokens` inserted anywhere.
inline Edit TokenInsertion(std::vector<std::string> tokens) {
  return [tokens](std::string& s, std::mt19937& rng) { s.insert(Pick(rng, s.size() + 1), tokens[Pick(rng, tokens.size())]); };
}

// A run of up to `max` copies of one of `chars`: overlong names, numbers,
// nesting.
inline Edit RunInsertion(std::string chars, size_t max) {
  return [chars, max](std::string& s, std::mt19937& rng) {
    s.insert(Pick(rng, s.size() + 1), std::string(1 + Pick(rng, max), chars[Pick(rng, chars.size())]));
  };
}

// A whole line repeated or dropped.
inline Edit LineRepetitionOrDeletion() {
  return [](std::string& s, std::mt19937& rng) {
    if (s.empty()) return;
    size_t start = s.rfind('\n', Pick(rng, s.size()));
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = s.find('\n', start);
    end = end == std::string::npos ? s.size() : end + 1;
    if (Pick(rng, 2) == 0) {
      s.insert(start, s.substr(start, end - start));
    } else {
      s.erase(start, end - start);
    }
  };
}

// The value after a ":", "[" or "," of a JSON text, up to the next ",", "}"
// or "]", replaced by one of `tokens`: most copies stay JSON.
inline Edit JsonValueReplacement(std::vector<std::string> tokens) {
  return [tokens](std::string& s, std::mt19937& rng) {
    if (s.empty()) return;
    const size_t at = s.find_first_of(":[,", Pick(rng, s.size()));
    if (at == std::string::npos) return;
    const size_t end = s.find_first_of(",}]", at + 1);
    if (end == std::string::npos) return;
    s.replace(at + 1, end - at - 1, tokens[Pick(rng, tokens.size())]);
  };
}

// A copy of `in` with 1 to `max_rounds` edits, each picked from `edits`.
inline std::string Mutate(const std::string& in, std::mt19937& rng, const std::vector<Edit>& edits,
                          int max_rounds = 3) {
  std::string s = in;
  const int rounds = 1 + static_cast<int>(Pick(rng, static_cast<size_t>(max_rounds)));
  for (int r = 0; r < rounds; ++r) edits[Pick(rng, edits.size())](s, rng);
  return s;
}

}  // namespace moonquill::testing
