/*
 * Turns URL text into a libcurl handle with an http or https scheme, or into an error that quotes
 * the text. ParseURL does the checking; PartsOf later reads a handle through URLPart into
 * lower-cased parts that compare by plain equality. Both lean on the case-folding helpers here.
 */
#include "app/httpclient/url.hpp"

#include <algorithm>
#include <cctype>

namespace quendril::httpclient {
namespace {

// "GET" and "get" both give "Get"; an empty method stays empty.
std::string OpName(std::string_view method) {
  std::string m = Lower(std::string(method));
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string URLPart(CURLU* url, CURLUPart part) {
  char* v = nullptr;
  std::string s;
  // With flags 0 libcurl reports a port only when the URL spells one out. The text is copied
  // before curl_free releases it.
  if (curl_url_get(url, part, &v, 0) == CURLUE_OK && v != nullptr) s = v;
  curl_free(v);
  return s;
}

URLParts PartsOf(CURLU* u) {
  URLParts out{Lower(URLPart(u, CURLUPART_SCHEME)), Lower(URLPart(u, CURLUPART_HOST)),
               URLPart(u, CURLUPART_PORT)};
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  return out;
}

Error ExchangeError(std::string_view method, const std::string& url, const std::string& reason) {
  return Error(fmt::format("{} \"{}\": {}", OpName(method), url, reason));
}

Result<URLHandle> ParseURL(std::string_view method, const std::string& url) {
  // c_str() below would end at the NUL, so libcurl would parse a shorter URL than the caller gave.
  if (url.find('\0') != std::string::npos)
    return Fail(Error(fmt::format("parse \"{}\": invalid control character in URL", url)));
  URLHandle handle(curl_url());
  // The flag lets a scheme libcurl does not support parse, so that the check further down can name
  // it in the error.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_MALFORMED_INPUT || rc == CURLUE_NO_HOST) {
    // Without a scheme the text is a bare path: the request can be built but
    // not sent anywhere.
    std::string scheme;
    size_t colon = url.find("://");
    if (colon != std::string::npos) scheme = url.substr(0, colon);
    return Fail(ExchangeError(method, url, fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  }
  if (rc != CURLUE_OK) return Fail(Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc))));
  // A parsed URL begins with its scheme, so the text shows the usual ones.
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
    const std::string scheme = PartsOf(handle.get()).scheme;
    if (scheme != "http" && scheme != "https") {
      return Fail(ExchangeError(method, url, fmt::format("unsupported protocol scheme \"{}\"", scheme)));
    }
  }
  return handle;
}

}  // namespace quendril::httpclient
