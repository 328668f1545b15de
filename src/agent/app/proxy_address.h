// Proxy addresses as the -http-proxy and -https-proxy settings and curl's
// proxy variables hold them, "[scheme://][user[:password]@]host[:port]",
// shown without their password: in the messages about an address that does
// not parse, in configuration dumps and in curl's output. The scheme is
// optional, as curl takes it, so a password is found without one too.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moonquill::agent::app {

// The address with its password (the text between the first ":" of the
// user information and the last "@") replaced by "********"; an address
// without a password is returned unchanged. The user information is taken
// as broadly as it can be read, so that a password holding "/", "#" or "@"
// is hidden whole.
std::string RedactProxyPassword(std::string_view address);

// `message`, an error text about `address` (the URL parser's "parse
// \"<address>\": <reason>"), with every quoted piece of it that shows the
// address's password, or part of it, masked: the address itself (or the
// part of it the parser quoted) as RedactProxyPassword gives it, any other
// piece as "********". Unchanged when the address has no password.
std::string RedactProxyParseError(std::string_view address, std::string_view message);

// A configuration file's text with the value of every line
// "<key>=<value>\r\n" whose value is one of `addresses` shown as
// RedactProxyPassword gives it. The flags themselves keep their values.
std::string RedactDumpedAddresses(std::string dump, const std::vector<std::string>& addresses);

}  // namespace moonquill::agent::app
