#pragma once

#include <expected>
#include <memory>
#include <string>

#include "tools/devserver/openssl.hpp"
#include "tools/devserver/options.hpp"
#include "tools/devserver/state.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quendril::devserver {

// The agent's endpoints and the admin API over one HTTP(S) listener.
class Server {
 public:
  Server(Options options, State& state, LocalCa& ca);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets up the listener (loading or making the TLS pair) and binds it. Gives
  // the base URL, with the port that was picked.
  std::expected<std::string, std::string> Bind();
  // Serves until Stop; false when the listener failed.
  bool Run();
  // Safe to call from another thread.
  void Stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void handleAgent(const httplib::Request& req, httplib::Response& res);
  void handleAdmin(const httplib::Request& req, httplib::Response& res);
  void uploadCsr(int64_t id, const httplib::Request& req, httplib::Response& res);

  Options options_;
  State& state_;
  LocalCa& ca_;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace quendril::devserver
