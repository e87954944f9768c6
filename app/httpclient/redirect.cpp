/*
 * Decides whether an answer redirects, and what each hop leaves of the request.
 */
#include "app/httpclient/redirect.hpp"

namespace quendril::httpclient {

bool IsRedirect(int code, std::string_view location) {
  return (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !location.empty();
}

bool RedirectChain::Follow(int code) {
  // With a limit of 10, nine redirects are followed and the tenth is refused.
  if (followed_ + 1 >= limit_) return false;
  ++followed_;
  if (code == 301 || code == 302 || code == 303) {
    if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
    withBody_ = false;
  }
  return true;
}

void RedirectChain::MoveTo(const URLParts& origin, const URLParts& target) {
  // Once lost, the token stays off even if a later hop returns to the origin.
  withToken_ = withToken_ && target == origin;
}

}  // namespace quendril::httpclient
