// The error values of the service API, created once and compared by
// identity (Is), never by text.
//
// Thread safety: immutable values.
#pragma once

#include "base/error.h"

namespace moonquill::agent::http {

extern const Error ErrCredentialsRejected;  // 401, 403
extern const Error ErrNotFound;             // 404
extern const Error ErrServerError;          // 500
extern const Error ErrUnavailable;          // 502, 503, 504
extern const Error ErrRateLimitReached;     // 429
extern const Error ErrPayloadTooBig;        // 413
extern const Error ErrRateLimitedByAgent;   // refused by the local limiter, nothing sent

}  // namespace moonquill::agent::http
