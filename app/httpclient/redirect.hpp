#pragma once

#include <string>
#include <string_view>

#include "app/httpclient/url.hpp"

namespace quendril::httpclient {

// Whether an answer sends the request on: a redirect status with a Location.
bool IsRedirect(int code, std::string_view location);

// A request as the redirects it has followed have left it: the method, whether
// its body and the agent token still go with it, and how many it may follow.
class RedirectChain {
 public:
  RedirectChain(std::string_view method, bool withBody, int limit)
      : method_(method), withBody_(withBody), limit_(limit) {}

  const std::string& Method() const { return method_; }
  bool WithBody() const { return withBody_; }
  bool WithToken() const { return withToken_; }

  // Takes a redirect answer. False when it is the one at the limit, where the
  // chain stops and the request stays as it was; otherwise 301, 302 and 303
  // make the request a body-less GET (a HEAD stays a HEAD), 307 and 308
  // repeat it as it is.
  bool Follow(int code);

  // The request goes on to `target`. The agent token is meant for the
  // management server alone: once a redirect has led to another scheme, host
  // or port than the first request's, it is not sent again.
  void MoveTo(const URLParts& origin, const URLParts& target);

 private:
  std::string method_;
  bool withBody_;
  bool withToken_ = true;
  int limit_;
  int followed_ = 0;
};

}  // namespace quendril::httpclient
