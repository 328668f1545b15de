// Helpers that -O2 inlines into their callers, so callgrind reports their
// cost under "fi="/"fe=" lines of this header inside the callers' blocks.
#pragma once

static inline unsigned mix(unsigned h, unsigned v) {
  h ^= v + 0x9e3779b9u + (h << 6) + (h >> 2);
  return h;
}

static inline unsigned checksum(const unsigned *data, int n) {
  unsigned h = 0;
  for (int i = 0; i < n; i++) h = mix(h, data[i]);
  return h;
}
