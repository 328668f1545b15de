/*
 * Hands out a profile body in chunks through a read cursor, and Drain releases it.
 */
#include "agent/http/profile_request.h"

#include <algorithm>
#include <cstring>

namespace moonquill::agent::http {

size_t ProfileRequest::Read(char* buf, size_t n) {
  // Clamping read_ to the body size keeps the subtraction from wrapping. For example, with 10
  // bytes and read_ 8, a request for 5 gets 2.
  const size_t got = std::min(n, body.size() - std::min(read_, body.size()));
  if (got > 0) std::memcpy(buf, body.data() + read_, got);
  read_ += got;
  return got;
}

void ProfileRequest::Drain() {
  // Swapping with an empty string releases the memory. With read_ reset, Read returns 0 and Unread
  // is empty.
  std::string().swap(body);
  read_ = 0;
}

}  // namespace moonquill::agent::http
