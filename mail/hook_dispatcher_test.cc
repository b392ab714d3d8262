// The webhook dispatcher inside the mail control, against a real receiver on loopback: what
// happens when the database goes away while a post is out.
#include "mail/hook_dispatcher.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/cpelorinwcsmtp.h"
#include "platform/loop/message_loop.h"
#include "tests/support/fakes.h"
#include "tests/support/hook_receiver.h"
#include "tests/support/test_db.h"

namespace mail {
namespace {

TEST(HookDispatcher, AMessageTakenWhileTheDatabaseClosedIsNotPostedAgain) {
  if (auto why = wctest::HookReceiver::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto receiver = wctest::HookReceiver::Start({}, &error);
  ASSERT_TRUE(receiver) << error;
  wctest::TempDatabase db;
  db.Exec(
      "INSERT INTO tblWebhooks (Hook_ID, Hook_Label, Hook_URL, Hook_Kind, Hook_Timeout, "
      "Hook_Status) VALUES (1, 'R', '" +
      receiver->Url("/r") +
      "', 'json', 5000, -1);"
      "INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Group, Hook_Device, Hook_Body, "
      "Hook_Date, Hook_Attempts, Hook_Next_Try, Hook_Last_Error) VALUES (1, 'Failed', 'Lab', "
      "'web1 port 80', '{\"n\":1}', datetime('now', 'localtime'), 0, "
      "datetime('now', 'localtime'), '')");
  platform::MessageLoop loop;
  wctest::FakeSite site(loop, db.dir());
  cPelorinWCSMTP control(site);
  control.DB_Filename(db.path());
  ASSERT_TRUE(control.DB_Initialize());
  shared::Runtime& rt = control.runtime();
  rt.SMTPCheckingState = 1;

  // The host switches sending off and closes the database while the post is out: the
  // receiver takes the message, and its row cannot be deleted now.
  loop.Post([&] {
    rt.SMTPCheckingState = 0;
    EXPECT_TRUE(control.DB_Close());
  });
  control.hooks().ProcessHookQue();
  ASSERT_EQ(receiver->Received().size(), 1u);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblHookQueue"), 1);

  // Open again: the row goes, and the message is not posted a second time.
  ASSERT_TRUE(control.DB_Initialize());
  rt.SMTPCheckingState = 1;
  control.hooks().ProcessHookQue();
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblHookQueue"), 0);
  EXPECT_EQ(receiver->Received().size(), 1u);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = 'Hook' AND Event = "
                        "'Message delivered to R: Failed Lab - web1 port 80.'"),
            1);
  rt.SMTPCheckingState = 0;
  control.UserControl_Terminate();
}

}  // namespace
}  // namespace mail
