/*
 * Runs Client and Serve against each other over a socket pair, with two small operations declared
 * here. A request goes from Client::Call to the served function, which may put a question back to
 * the client before it answers. The host end moves into the serving thread and the network end
 * into the test's client. The client is a local of the test, so it is gone, and its end closed,
 * before the fixture's destructor joins the thread.
 */
#include "app/privsep/channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace quendril::privsep {
namespace {

// A count runs from 0 to its bound, both included. The answer's bound is twice the request's, so
// 1000 still gives a valid 2000.
constexpr FieldRule kNumberIn[] = {{"n", Shape::Count, 1000}};
constexpr FieldRule kNumberOut[] = {{"n", Shape::Count, 2000}, {"heard", Shape::Line, 32}};
constexpr Op kDouble{10, "double", Kind::Request, kNumberIn, kNumberOut};
constexpr FieldRule kWordIn[] = {{"word", Shape::Line, 32}};
constexpr Op kSay{11, "say", Kind::Question, kWordIn, kWordIn};

// Both ends in this process: the host part's serving on a thread of its own.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() {
    int pair[2];
    // Throws, because gtest's fatal assertions can't be used in a constructor.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error("socketpair");
    network_ = Fd(pair[0]);
    host_ = Fd(pair[1]);
  }
  ~ChannelTest() override {
    // If a test stopped before giving this end to a client, the open socket would keep Serve
    // waiting and the join would hang.
    network_.Reset();
    if (server_.joinable()) server_.join();
  }

  // Serves kDouble: twice the number, and what the network part said when asked.
  void serve(bool ask) {
    // The table is a member because the serving thread uses it after this method has returned.
    served_ = {{&kDouble, [this, ask](const Message& m, Asker& asker) {
                  ++worked_;
                  std::string heard;
                  if (ask) {
                    auto reply = asker.Ask(kSay, {Field::Text("word?")});
                    if (!reply) return Outcome::Failed(reply.error().Message());
                    heard = (*reply)[0].text;
                  }
                  // Both fields are sent either way, as kNumberOut lists two; without a question
                  // the second is empty.
                  return Outcome::Ok({Field::Int(2 * m.fields[0].number), Field::Text(heard)});
                }}};
    server_ = std::thread([this, channel = Channel(std::move(host_))]() mutable {
      ended_ = Serve(channel, served_).Message();
    });
  }

  Fd network_, host_;
  std::vector<Served> served_;
  std::thread server_;
  // Atomic, since the test reads it while the serving thread is still running.
  std::atomic<int> worked_{0};
  std::string ended_;
};

TEST_F(ChannelTest, TheHostPartsQuestionIsAnsweredBeforeTheRequest) {
  serve(true);
  const Answering answering[] = {
      {&kSay, [](const Message& q) { return Outcome::Ok({Field::Text("heard " + q.fields[0].text)}); }}};
  int broken = 0;
  Client client(Channel(std::move(network_)), answering, [&](const Error&) { ++broken; });
  // The work receives 21 and asks "word?", the table above replies "heard word?", and then the
  // answer goes out with 42 and that reply.
  auto answer = client.Call(kDouble, {Field::Int(21)});
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ(answer->status, Status::Ok) << answer->reason;
  EXPECT_EQ(answer->fields, (std::vector<Field>{Field::Int(42), Field::Text("heard word?")}));
  EXPECT_EQ(broken, 0);
}

TEST_F(ChannelTest, ARequestOutsideItsRulesNeverReachesTheWork) {
  // The capture and the journal setting come before serve, whose thread writes the refusals.
  testing::CaptureStdout out;
  testing::AsJournal journal(1);
  serve(false);
  Client client(Channel(std::move(network_)), {}, [](const Error&) {});
  // In order: over the bound, below zero, the wrong type, a field too few and a field too many.
  const std::vector<std::vector<Field>> bad = {
      {Field::Int(1001)}, {Field::Int(-1)}, {Field::Text("21")}, {}, {Field::Int(1), Field::Int(2)}};
  for (const auto& fields : bad) {
    auto answer = client.Call(kDouble, fields);
    // A refusal is still an answer, so the call itself succeeds and the channel stays open for the
    // next one.
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, Status::Refused);
  }
  auto good = client.Call(kDouble, {Field::Int(1000)});
  ASSERT_TRUE(good && good->status == Status::Ok);
  EXPECT_EQ(worked_, 1) << "only the request within its rules was worked on";
  const std::string text = out.Take();
  EXPECT_NE(text.find("<3>Refused a request from the network part: double: n: 1001 is outside 0 to 1000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("<3>Refused a request from the network part: double: n: a text where an integer belongs\n"),
      std::string::npos)
      << text;
}

TEST_F(ChannelTest, CallsFromSeveralThreadsEachGetTheirOwnAnswer) {
  serve(false);
  Client client(Channel(std::move(network_)), {}, [](const Error&) {});
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The numbers run from 0 to 799, none used twice and all within the bound. An answer
        // handed to the wrong caller therefore shows: thread 3's last call sends 799 and must get
        // 1598.
        const int n = t * 200 + i;
        auto answer = client.Call(kDouble, {Field::Int(n)});
        if (!answer || answer->status != Status::Ok || answer->fields[0].number != 2 * n) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
}

// The host part's answer is checked too: one outside its rules is a broken
// channel, told to the client's owner.
TEST_F(ChannelTest, AnAnswerOutsideItsRulesBreaksTheCall) {
  // Stands in for Serve, which would not send such an answer. Kind, code and field count are
  // right; 5000 alone breaks a rule.
  std::thread fake([this] {
    Channel host(std::move(host_));
    (void)host.ReceiveBody();
    (void)host.Send(Message{Kind::Answer, kDouble.code, Status::Ok, {Field::Int(5000), Field::Text("")}});
  });
  std::string why;
  Client client(Channel(std::move(network_)), {}, [&](const Error& e) { why = e.Message(); });
  auto answer = client.Call(kDouble, {Field::Int(1)});
  // Joined before the assertion, which returns on failure: destroying a thread not yet joined ends
  // the whole process.
  fake.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(why, "the host part's answer to double: n: 5000 is outside 0 to 2000");
}

}  // namespace
}  // namespace quendril::privsep
