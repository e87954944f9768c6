/*
 * Carries framed messages over a socket between a side that requests operations, through
 * Client::Call, and a side that runs them, in Serve. A handler may put questions back through its
 * Asker, so one request is followed by any number of question and reply pairs and then one answer,
 * in strict turn. Fields are checked against the op's rules on arrival, in both directions. A
 * refusal is an ordinary outcome that leaves the channel in use; a failed send or receive, or a
 * message out of turn on the asking side, ends the exchange.
 */
#include "app/privsep/channel.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "app/utils/print/print.hpp"

namespace quendril::privsep {
namespace {

// An Ok outcome carries its fields; any other status carries one text field, the reason, which
// outcomeOf reads back at the other end.
Message answerTo(Kind kind, uint8_t op, const Outcome& o) {
  Message m{kind, op, o.status, {}};
  if (o.status == Status::Ok) {
    m.fields = o.fields;
  } else {
    // Bounded like every field: a reason longer than its rule would be
    // refused by the other end as a whole.
    m.fields.push_back(Field::Text(o.reason.substr(0, kReasonRule[0].max)));
  }
  return m;
}

// The outcome an answer (or a reply) carries, its fields checked against the
// op's rules; what is wrong with it otherwise.
Result<Outcome> outcomeOf(const Message& m, const Op& op) {
  if (m.status == Status::Ok) {
    if (auto ok = Check(m.fields, op.out); !ok) return Fail(ok.error());
    return Outcome::Ok(m.fields);
  }
  // This check has to come before fields[0] is read, since the message comes from the other end
  // and may hold no field.
  if (auto ok = Check(m.fields, kReasonRule); !ok) return Fail(ok.error());
  return Outcome{m.status, {}, m.fields[0].text};
}

void refused(std::string_view what, std::string_view why) {
  Print("Refused a request from the network part: " + Escaped(what) + ": " + Escaped(why) + "\n",
        Level::Error);
}

}  // namespace

Result<void> Channel::Send(const Message& m) {
  const std::string frame = Framed(m);
  std::string_view rest = frame;
  while (!rest.empty()) {
    // The socket may take only part of the frame, so the loop sends what is left. MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(fd_.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error("the channel: send: " + ErrnoText(errno), errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> Channel::ReceiveBody() {
  return ReadFrame([this](std::span<char> out, bool first) -> Result<void> {
    size_t got = 0;
    while (got < out.size()) {
      // May return fewer bytes than asked: if 4 of 10 arrive, the next call asks for 6 at offset
      // 4.
      const ssize_t n = ::recv(fd_.Get(), out.data() + got, out.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error("the channel: receive: " + ErrnoText(errno), errno));
      if (n == 0) {
        // An end before a frame's first byte is an orderly close. Serve compares this exact text
        // to stay quiet about it, so the two must change together.
        if (first && got == 0) return Fail(Error("closed"));
        return Fail(Error("the channel closed in the middle of a frame"));
      }
      got += static_cast<size_t>(n);
    }
    return {};
  });
}

// Sends one question and blocks for its reply. Any failure in between marks the asker broken,
// because what the channel holds next is then unknown; later questions fail without touching it.
Result<std::vector<Field>> Asker::Ask(const Op& question, std::vector<Field> fields) {
  auto fail = [this, &question](const std::string& why) -> Result<std::vector<Field>> {
    broken_ = true;
    Print("The network part's reply to " + std::string(question.name) +
              " broke the channel: " + Escaped(why) + "\n",
          Level::Error);
    return Fail(Error(why));
  };
  if (broken_) return Fail(Error("the channel is broken"));
  if (auto sent = channel_.Send(Message{Kind::Question, question.code, Status::Ok, std::move(fields)}); !sent)
    return fail(sent.error().Message());
  auto body = channel_.ReceiveBody();
  if (!body) return fail(body.error().Message());
  auto m = Decode(*body);
  if (!m) return fail(m.error().Message());
  if (m->kind != Kind::Reply || m->op != question.code)
    return fail(fmt::format("a message of kind {} for op {} where the reply belongs",
                            static_cast<int>(m->kind), m->op));
  auto outcome = outcomeOf(*m, question);
  if (!outcome) return fail(outcome.error().Message());
  // A refusal arrived in good order, so `broken_` stays unset and the handler may go on or ask
  // again.
  if (outcome->status != Status::Ok) return Fail(Error(outcome->reason));
  return std::move(outcome->fields);
}

// Handles one request at a time until the channel fails, and returns the error that ended it. A
// refused request does not end the loop unless sending the refusal fails.
Error Serve(Channel& channel, std::span<const Served> served) {
  for (;;) {
    auto body = channel.ReceiveBody();
    if (!body) {
      if (body.error().Message() != "closed") {
        Print("The channel from the network part broke: " + Escaped(body.error().Message()) + "\n",
              Level::Error);
      }
      return body.error();
    }
    // Read from the raw body before decoding, so that even a message that does not decode is
    // refused under its own op code, which Client::Call matches against. A body of fewer than two
    // bytes counts as op 0.
    const uint8_t code = body->size() > 1 ? static_cast<uint8_t>((*body)[1]) : 0;
    auto refuse = [&](std::string_view what, const std::string& why) -> Result<void> {
      refused(what, why);
      return channel.Send(answerTo(Kind::Answer, code, Outcome::Refuse(why)));
    };
    auto m = Decode(*body);
    const auto row =
        std::find_if(served.begin(), served.end(), [&](const Served& s) { return s.op->code == code; });
    const std::string what =
        row != served.end() ? std::string(row->op->name) : fmt::format("operation {}", code);
    Result<void> sent;
    // The order matters: the handler runs only once the message has decoded, is a request, names a
    // known op and has fields that fit its rules.
    if (!m) {
      sent = refuse(what, m.error().Message());
    } else if (m->kind != Kind::Request || m->status != Status::Ok) {
      sent = refuse(what,
                    fmt::format("a message of kind {} where a request belongs", static_cast<int>(m->kind)));
    } else if (row == served.end()) {
      sent = refuse(what, "unknown operation");
    } else if (auto fit = Check(m->fields, row->op->in); !fit) {
      sent = refuse(what, fit.error().Message());
    } else {
      Asker ask(channel);
      const Outcome outcome = row->serve(*m, ask);
      // The handler's outcome is dropped here: with the channel out of step, an answer could be
      // taken for something else.
      if (ask.Broken()) return Error("the channel broke under " + what);
      if (outcome.status == Status::Refused) refused(what, outcome.reason);
      sent = channel.Send(answerTo(Kind::Answer, code, outcome));
    }
    if (!sent) {
      Print("The channel to the network part broke: " + Escaped(sent.error().Message()) + "\n", Level::Error);
      return sent.error();
    }
  }
}

// Tells the owner's callback, if one is set, and hands the error back so that a caller can report
// and return it in one expression.
Error Client::broke(Error e) {
  if (broken_) broken_(e);
  return e;
}

Result<Outcome> Client::Call(const Op& op, std::vector<Field> fields) {
  // Held from the request to its answer, questions included, so that the messages of two calling
  // threads cannot mix.
  std::lock_guard lock(mu_);
  if (auto sent = channel_.Send(Message{Kind::Request, op.code, Status::Ok, std::move(fields)}); !sent)
    return Fail(broke(sent.error()));
  for (;;) {
    auto body = channel_.ReceiveBody();
    if (!body) return Fail(broke(Error::Prefixed("the channel to the host part: ", body.error())));
    auto m = Decode(*body);
    if (!m) return Fail(broke(Error::Prefixed("the host part's answer: ", m.error())));
    // An answer for another op does not match here and, not being a question, fails the call
    // below.
    if (m->kind == Kind::Answer && m->op == op.code) {
      auto outcome = outcomeOf(*m, op);
      if (!outcome)
        return Fail(broke(
            Error::Prefixed("the host part's answer to " + std::string(op.name) + ": ", outcome.error())));
      // A refusal is returned as an outcome, with its status and reason; an Error from this call
      // means the exchange itself failed.
      return outcome;
    }
    if (m->kind != Kind::Question)
      return Fail(broke(Errorf("the host part sent a message of kind {} for op {} under {}",
                               static_cast<int>(m->kind), m->op, op.name)));
    const auto row = std::find_if(answering_.begin(), answering_.end(),
                                  [&](const Answering& a) { return a.op->code == m->op; });
    Outcome reply;
    if (row == answering_.end()) {
      // A question that cannot be answered still gets a reply, as the other end is blocked waiting
      // for one. The loop then goes on waiting for the answer.
      reply = Outcome::Refuse("unknown question");
    } else if (auto fit = Check(m->fields, row->op->in); !fit) {
      reply = Outcome::Refuse(fit.error().Message());
    } else {
      reply = row->answer(*m);
    }
    // The reply repeats the question's op code, which Asker::Ask requires.
    if (auto sent = channel_.Send(answerTo(Kind::Reply, m->op, reply)); !sent)
      return Fail(broke(sent.error()));
  }
}

}  // namespace quendril::privsep
