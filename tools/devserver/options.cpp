/*
 * Turns the command line into a checked Options value and formats the listen address for URLs.
 * ParseOptions reads the flags from left to right, then applies the rules that involve defaults or
 * several flags, so their order on the command line does not matter to those rules. The first
 * problem found ends the parse with its message.
 */
#include "tools/devserver/options.hpp"

#include <charconv>

namespace quendril::devserver {

namespace {

std::expected<int, std::string> parsePort(const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be one number: "80x" stops early and "" does not parse. The range test
  // then refuses "-1" and "65536", while both 0 and 65535 pass.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::unexpected("--port wants a number from 0 to 65535, got \"" + text + "\"");
  }
  return port;
}

}  // namespace

std::string Usage() {
  return "usage: quendril-devserver --state DIR [--listen 127.0.0.1|::1] [--port N] [--token T]\n"
         "                          [--tls | --tls-cert FILE --tls-key FILE] [--seed FILE]\n"
         "\n"
         "A development management server for the quendril agent, on loopback only.\n"
         "\n"
         "  --state DIR      state directory: the local CA, the HTTPS server pair, issued certificates\n"
         "  --listen ADDR    loopback address to listen on: 127.0.0.1 (default), ::1 or localhost\n"
         "  --port N         port; 0 (default) picks a free one\n"
         "  --token T        the agent token to accept in X-QD-AGENT-TOKEN; without it any token passes\n"
         "  --tls            serve HTTPS with a certificate for 127.0.0.1, ::1 and localhost signed by\n"
         "                   the local CA\n"
         "  --tls-cert FILE  serve HTTPS with this certificate (PEM), together with --tls-key\n"
         "  --tls-key FILE   the private key (PEM) of --tls-cert\n"
         "  --seed FILE      JSON file of certificates and tasks to load at start\n"
         "  --help           show this text\n"
         "\n"
         "At start it prints \"devserver ca FILE\" and \"devserver listening on URL\" on standard output.\n";
}

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      // Returns before the checks at the end, so --help works without --state. A bad flag to its
      // left is still reported first.
      options.help = true;
      return options;
    }
    if (flag == "--tls") {
      options.tls = true;
      continue;
    }
    // Known names are checked before the value is looked for, so a mistyped last flag is called
    // unknown. A flag added here also needs its own branch below, or its value lands in seedFile.
    if (flag != "--listen" && flag != "--port" && flag != "--token" && flag != "--state" &&
        flag != "--tls-cert" && flag != "--tls-key" && flag != "--seed") {
      return std::unexpected("unknown flag \"" + flag + "\" (see --help)");
    }
    if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
    // The next argument is taken as it stands, even if it looks like a flag: "--token --tls" sets
    // the token to "--tls". A repeated flag keeps its last value.
    const std::string& value = args[++i];
    if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--port") {
      auto port = parsePort(value);
      if (!port) return std::unexpected(port.error());
      options.port = *port;
    } else if (flag == "--token") {
      // Even an empty value sets the optional, and that turns the token check on.
      options.token = value;
    } else if (flag == "--state") {
      options.stateDir = value;
    } else if (flag == "--tls-cert") {
      options.tlsCert = value;
    } else if (flag == "--tls-key") {
      options.tlsKey = value;
    } else {
      options.seedFile = value;
    }
  }
  if (options.listen == "localhost") options.listen = "127.0.0.1";
  if (options.listen != "127.0.0.1" && options.listen != "::1") {
    return std::unexpected("--listen accepts only a loopback address (127.0.0.1, ::1 or localhost), got \"" +
                           options.listen + "\"");
  }
  if (options.stateDir.empty()) return std::unexpected("--state DIR is required");
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  // Testing the certificate alone is enough, as the check above has shown that the key is given
  // exactly when the certificate is.
  if (options.tls && !options.tlsCert.empty()) {
    return std::unexpected("--tls and --tls-cert exclude each other");
  }
  return options;
}

std::string UrlHost(const std::string& listen) {
  // A colon occurs only in the IPv6 form, and the brackets keep it apart from the port: "::1"
  // becomes "[::1]".
  return listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
}

}  // namespace quendril::devserver
