#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/utils/error/error.hpp"

namespace quendril::httpclient {

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLFree>;

// The parts of a URL that the token rule and the proxy choice look at: the
// scheme and host in lower case, the port always given.
struct URLParts {
  std::string scheme, host, port;
  bool operator==(const URLParts&) const = default;
};

URLParts PartsOf(CURLU* url);

// One part of a parsed URL as libcurl gives it (not lower-cased, no default
// port); "" when the URL has none.
std::string URLPart(CURLU* url, CURLUPart part);

// Parses the URL once; the transfer is given the parsed handle. Its parts are
// read from it only where they are needed (a proxy, a redirect).
Result<URLHandle> ParseURL(std::string_view method, const std::string& url);

// The form in which an exchange error names its request: Get "url": reason.
Error ExchangeError(std::string_view method, const std::string& url, const std::string& reason);

// Header names and the like compare without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b);
std::string Lower(std::string s);

}  // namespace quendril::httpclient
