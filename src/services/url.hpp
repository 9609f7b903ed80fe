// URL parsing with libcurl's parser, so that what the program checks about an address is what
// the HTTP client will use. Pure; call from any thread.
#pragma once

#include <string>

#include "util/result.hpp"

namespace tamiro {

struct UrlParts {
  std::string scheme;  // in lower case
  std::string host;    // as written; an IPv6 address keeps its brackets
  std::string port;    // only when the URL names one, else empty
};

// Any scheme is accepted. A text without a usable scheme (none, or not a valid scheme name)
// gives parts with an empty scheme and nothing else; other faults are the parser's texts.
Result<UrlParts> parseUrl(const std::string& url);

// "host" or "host:port" when the URL names its port.
std::string hostPort(const UrlParts& parts);

}  // namespace tamiro
