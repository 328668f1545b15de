/*
 * Defines the service-API error values declared in errors.h, each one object holding only its
 * user-facing text, so callers tell them apart with Is and never by message.
 */
#include "agent/http/errors.h"

namespace moonquill::agent::http {

const Error ErrCredentialsRejected("The Moonquill API rejected your credentials.");
const Error ErrNotFound("The Moonquill API answered with an error 404.");
const Error ErrServerError("The Moonquill API responded with an error 500. Our engineers are looking into that.");
const Error ErrUnavailable("The Moonquill API is currently unavailable.");
const Error ErrRateLimitReached("The Moonquill API rate limit reached.");
const Error ErrPayloadTooBig("The Moonquill API rejected your payload because it's too big.");
const Error ErrRateLimitedByAgent("Rate limited by Agent");

}  // namespace moonquill::agent::http
