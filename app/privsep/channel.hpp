#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/privsep/wire.hpp"
#include "app/utils/error/error.hpp"
#include "app/utils/fd/fd.hpp"

// The channel between the two parts, and the two ends' ways of using it: the
// network part calls (Client), the host part serves (Serve). A request is
// answered once; while the host part serves it, it may put questions to the
// network part (Asker), each answered by one reply before anything else
// crosses.
namespace quendril::privsep {

// One operation of the channel: its code on the wire, its name in lines, who
// asks it (Kind::Request: the network part; Kind::Question: the host part),
// the fields it is asked with and the fields of a successful answer. An answer
// that is not Ok carries one field, the reason (kReasonRule).
struct Op {
  uint8_t code;
  std::string_view name;
  Kind asks;
  std::span<const FieldRule> in;
  std::span<const FieldRule> out;
};

inline constexpr FieldRule kReasonRule[] = {{"reason", Shape::Line, 4096}};

// What serving a request or answering a question gave: Ok with the answer's
// fields, Refused (the asker is at fault; nothing was done) or Failed (it was
// tried and did not work), each with its reason.
struct Outcome {
  Status status = Status::Ok;
  std::vector<Field> fields;
  std::string reason;

  static Outcome Ok(std::vector<Field> fields) { return {Status::Ok, std::move(fields), {}}; }
  static Outcome Refuse(std::string why) { return {Status::Refused, {}, std::move(why)}; }
  static Outcome Failed(std::string why) { return {Status::Failed, {}, std::move(why)}; }
};

// One end of the socket pair: whole frames out, whole frames in.
class Channel {
 public:
  explicit Channel(Fd fd) : fd_(std::move(fd)) {}
  int Get() const { return fd_.Get(); }

  Result<void> Send(const Message& m);
  // The next frame's body (ReadFrame): "closed" when the peer closed between
  // frames; any other failure leaves the stream out of step.
  Result<std::string> ReceiveBody();

 private:
  Fd fd_;
};

// The host part's side of a request in progress: its questions to the
// network part. The reply is checked like a request from a stranger.
class Asker {
 public:
  explicit Asker(Channel& channel) : channel_(channel) {}
  // The reply's fields (checked against `question.out`), or its reason when it
  // is not Ok. A reply of another form, or a broken channel, fails and marks
  // the channel broken: nothing more is read from it.
  Result<std::vector<Field>> Ask(const Op& question, std::vector<Field> fields);
  bool Broken() const { return broken_; }

 private:
  Channel& channel_;
  bool broken_ = false;
};

// A request the host part serves: its row and the work. The work is handed
// only requests whose fields keep the row's rules; it gives the answer.
struct Served {
  const Op* op;
  std::function<Outcome(const Message& request, Asker& ask)> serve;
};

// Serves requests one at a time until the channel closes or breaks, and says
// why it ended ("closed" when the network part closed it between requests).
// A request of an unknown op, of another kind, or whose fields break its op's
// rules is refused (Status::Refused) with a line at error priority, and no
// work runs; so is one that its work refuses. A frame that cannot be read
// (over the bound, cut short) ends the serving, with its line.
Error Serve(Channel& channel, std::span<const Served> served);

// A question the network part answers while a request is served.
struct Answering {
  const Op* op;
  std::function<Outcome(const Message& question)> answer;
};

// The network part's end: requests sent and answered one at a time (callers on
// several threads wait their turn), the host part's questions answered
// meanwhile.
class Client {
 public:
  // `broken` is told when the channel fails under a call (production: ends
  // the process); the call then fails too.
  Client(Channel channel, std::span<const Answering> answering, std::function<void(const Error&)> broken)
      : channel_(std::move(channel)), answering_(answering), broken_(std::move(broken)) {}

  // The host part's answer: Ok with its fields (checked against `op.out`),
  // or Refused or Failed with the reason. Fails only when the channel does.
  Result<Outcome> Call(const Op& op, std::vector<Field> fields);

 private:
  Error broke(Error e);

  std::mutex mu_;
  Channel channel_;
  std::span<const Answering> answering_;
  std::function<void(const Error&)> broken_;
};

}  // namespace quendril::privsep
