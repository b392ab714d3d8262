// The webhook poster against a real receiver on loopback (Python's http.server), plain and
// over TLS with certificates made for the test.
#include "platform/webhook/http_post.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/hook_receiver.h"
#include "tests/support/test_certificates.h"

namespace platform {
namespace {

using wctest::HookReceiver;

// Returns null when the receiver cannot start, so each caller asserts on the result. EXPECT is
// used because gtest's ASSERT macros need a function returning void.
std::unique_ptr<HookReceiver> StartReceiver(HookReceiver::Options options) {
  std::string error;
  auto r = HookReceiver::Start(options, &error);
  EXPECT_TRUE(r) << error;
  return r;
}

TEST(HmacSha256, MatchesTheRfc4231Vector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HttpPoster, ClassifiesTheReceiversAnswers) {
  // Unavailable gives the reason the receiver cannot run here, or an empty text when it can; with
  // a reason the test is skipped rather than failed.
  if (auto why = HookReceiver::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // One answer per request, in this order, so `cases` below must list them in the same order.
  // "429:7" is the 429 whose Retry-After is 7.
  auto r = StartReceiver({.answers = {"500", "429:7", "400", "301", "big", "204"}});
  ASSERT_TRUE(r);
  HttpPoster poster;
  struct Case {
    const char* name;
    int status;
    bool answered;
  };
  // "big" counts as answered although the transfer is stopped: the status and headers came through
  // before OnBody ended it.
  const Case cases[] = {{"500", 500, true},      {"429", 429, true}, {"400", 400, true},
                        {"redirect", 301, true}, {"big", 200, true}, {"204", 204, true}};
  // Kept so that single replies can be checked by index below: 0 is the 500, 1 the 429, 3 the
  // redirect, 4 the long answer.
  std::vector<HttpPostReply> replies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replies.push_back(poster.Post(r->Url("/hook"), "{\"n\":1}", "", 5000));
    EXPECT_EQ(replies.back().answered, c.answered) << replies.back().error;
    EXPECT_EQ(replies.back().status, c.status);
  }
  EXPECT_EQ(replies[1].retry_after_s, 7);
  EXPECT_FALSE(replies[0].retry_after_s);
  EXPECT_EQ(replies[0].answer, "answer 500\n");
  // Not followed: one request only, and the target is reported.
  EXPECT_EQ(replies[3].location, "http://127.0.0.1:1/moved");
  // 10 MB: read no further than the bound, the start kept.
  EXPECT_TRUE(replies[4].answer_cut);
  EXPECT_EQ(replies[4].answer.size(), HttpPoster::kKeptAnswerBytes);
  const auto got = r->Received();
  ASSERT_EQ(got.size(), std::size(cases));
  for (const auto& req : got) {
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    EXPECT_EQ(req.body, "{\"n\":1}");
    EXPECT_EQ(req.sig, "none");
  }
}

TEST(HttpPoster, SignsTheBodyAndKeepsOneConnection) {
  if (auto why = HookReceiver::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto r = StartReceiver({.secret = "s3cret key"});
  ASSERT_TRUE(r);
  HttpPoster poster;
  for (const char* body : {"{\"a\":1}", "{\"b\":\"\\u00e9\"}", "[]"}) {
    const HttpPostReply reply = poster.Post(r->Url("/x"), body, "s3cret key", 5000);
    EXPECT_EQ(reply.status, 200) << reply.error;
  }
  // A wrong key is told apart by the receiver.
  EXPECT_EQ(poster.Post(r->Url("/x"), "{}", "other", 5000).status, 200);
  const auto got = r->Received();
  ASSERT_EQ(got.size(), 4u);
  // A new connection would come from another client port, so one distinct port over three posts
  // shows that Post's curl_easy_reset left the connection open.
  std::set<int> peers;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].sig, "ok") << i;
    peers.insert(got[i].peer_port);
  }
  EXPECT_EQ(got[3].sig, "bad");
  EXPECT_EQ(peers.size(), 1u) << "every post should reuse the first connection";
}

TEST(HttpPoster, BoundsHeadersThatNeverEndAndReportsRefusals) {
  if (auto why = HookReceiver::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto r = StartReceiver({.answers = {"endless"}});
  ASSERT_TRUE(r);
  HttpPoster poster;
  // The 20 seconds leave the byte limit time to act first; the error text tells it from a
  // time-out.
  const HttpPostReply endless = poster.Post(r->Url("/"), "{}", "", 20000);
  EXPECT_FALSE(endless.answered);
  EXPECT_NE(endless.error.find("headers exceeded"), std::string::npos) << endless.error;

  // Read before the reset, after which `r` is null.
  const int port = r->port();
  r.reset();  // nothing listens there now
  const HttpPostReply refused =
      poster.Post("http://127.0.0.1:" + std::to_string(port) + "/", "{}", "", 5000);
  EXPECT_FALSE(refused.answered);
  EXPECT_FALSE(refused.error.empty());
  // Another scheme is never spoken.
  const HttpPostReply ftp = poster.Post("ftp://127.0.0.1/", "{}", "", 2000);
  EXPECT_FALSE(ftp.answered);
  EXPECT_FALSE(ftp.error.empty());
}

TEST(HttpPoster, VerifiesTheReceiversCertificate) {
  if (auto why = HookReceiver::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = wctest::TestCertificates::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  const wctest::TestCertificates* certs = wctest::TestCertificates::Shared(&error);
  ASSERT_TRUE(certs) << error;
  struct Case {
    const char* name;
    wctest::CertificateFiles files;
    bool trusted_ca;
    bool delivered;
  };
  // Only the first row may deliver. The second takes away just the CA; the others keep it, so
  // their refusal comes from the certificate itself.
  const Case cases[] = {
      {"good with the CA", certs->good, true, true},
      {"good without the CA", certs->good, false, false},
      {"other name", certs->other_name, true, false},
      {"expired", certs->expired, true, false},
      {"self-signed", certs->self_signed, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StartReceiver({.cert_file = c.files.cert, .key_file = c.files.key});
    ASSERT_TRUE(r);
    HttpPoster poster(c.trusted_ca ? certs->ca_file() : "");
    const HttpPostReply reply = poster.Post(r->Url("/tls"), "{}", "", 5000);
    EXPECT_EQ(reply.answered && reply.status == 200, c.delivered) << reply.error;
    // The handshake fails before the request is written, so a refused receiver must have seen no
    // request at all.
    EXPECT_EQ(r->Received().size(), c.delivered ? 1u : 0u);
  }
}

}  // namespace
}  // namespace platform
