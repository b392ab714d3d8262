/*
 * Tests the login and token code against real files in a temporary folder and against a clock
 * moved by hand. The file tests write through AddUser and AddToken, or write faulty text directly,
 * and then check what a reader object accepts. The session, flash and throttle tests never sleep:
 * they advance a ManualClock to just before or just past a limit, so the order of the advances and
 * calls is part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "tests/support/test_db.h"
#include "web/auth/api_tokens.h"
#include "web/auth/login_throttle.h"
#include "web/auth/sessions.h"
#include "web/auth/users.h"

namespace web::auth {
namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own for the users file (the test database's folder; the database itself
// is not used).
class UsersFileTest : public ::testing::Test {
 protected:
  // The order matters: members are initialised as declared, so the folder must exist before dir_
  // takes its name and path_ builds on that. Each test gets a fresh folder.
  wctest::TempDatabase folder_;
  const std::string dir_ = folder_.dir();
  const std::string path_ = dir_ + "/users";
};

TEST_F(UsersFileTest, AddUserWritesYescryptHashesWithMode0600) {
  AddUser(path_, "alice", "first secret");
  AddUser(path_, "bob", "bobs secret");
  AddUser(path_, "alice", "second secret");  // a new password replaces the line
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = FileText(path_);
  EXPECT_EQ(text.find("secret"), std::string::npos) << "no password in the file";
  // rfind with position 0 matches at the very start only, which shows that alice's replaced line
  // kept its place ahead of bob's.
  EXPECT_EQ(text.rfind("alice:$y$", 0), 0u) << text;
  EXPECT_NE(text.find("\nbob:$y$"), std::string::npos) << text;

  Users users(path_);
  users.Load();
  EXPECT_EQ(users.size(), 2u);
  EXPECT_TRUE(users.Verify("alice", "second secret"));
  EXPECT_FALSE(users.Verify("alice", "first secret"));
  EXPECT_TRUE(users.Verify("bob", "bobs secret"));
  EXPECT_FALSE(users.Verify("carol", "bobs secret"));
  EXPECT_FALSE(users.Verify("bob", ""));
}

// Load is called once, before bob exists, so the second Verify can succeed only if Users notices
// the changed file by itself.
TEST_F(UsersFileTest, AUserAddedWhileRunningCanLogInAtOnce) {
  AddUser(path_, "alice", "a");
  Users users(path_);
  users.Load();
  EXPECT_FALSE(users.Verify("bob", "b"));
  AddUser(path_, "bob", "b");
  EXPECT_TRUE(users.Verify("bob", "b"));
}

TEST_F(UsersFileTest, LoadRefusesMalformedFiles) {
  const std::string good = HashPassword("x");
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"alice\n", ":1: expected NAME:HASH"},
      {"# note\n\nbad name:" + good + "\n", ":3: invalid user name"},
      {"alice:plaintext\n", ":1: not a crypt(3) hash"},
      {"alice:" + good + "\nalice:" + good + "\n", ":2: user alice is given twice"},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Load reads it.
    std::ofstream(path_) << c.text;
    Users users(path_);
    try {
      users.Load();
      // Reached only when Load accepts the faulty text; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path_ + c.reason), std::string::npos) << e.what();
    }
  }
  Users missing(dir_ + "/absent");
  EXPECT_THROW(missing.Load(), std::runtime_error);
}

TEST_F(UsersFileTest, TokensAreStoredAsHashesFoundByTheirHolderAndRefusedInAReadableFile) {
  const std::string path = dir_ + "/tokens";
  const std::string ci = AddToken(path, "ci", Role::kAdmin);
  const std::string dash = AddToken(path, "dash", Role::kViewer);
  EXPECT_EQ(ci.size(), 64u);
  EXPECT_NE(ci, dash);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FileText(path).find(ci), std::string::npos) << "only the hash is stored";
  EXPECT_NE(FileText(path).find("ci:admin:" + TokenHash(ci)), std::string::npos);
  ApiTokens tokens(path);
  tokens.Load();
  ASSERT_TRUE(tokens.Find(ci));
  EXPECT_EQ(tokens.Find(ci)->name, "ci");
  EXPECT_EQ(tokens.Find(ci)->role, Role::kAdmin);
  EXPECT_EQ(tokens.Find(dash)->role, Role::kViewer);
  // One digit short: a part of a token must not find its holder.
  EXPECT_FALSE(tokens.Find(ci.substr(1)));
  EXPECT_FALSE(tokens.Find(""));
  // A new token of the same name replaces the old one, at once for a running reader.
  const std::string again = AddToken(path, "ci", Role::kOperator);
  // No second Load is made, so this also shows that Find reads the changed file itself.
  EXPECT_FALSE(tokens.Find(ci));
  EXPECT_EQ(tokens.Find(again)->role, Role::kOperator);

  ::chmod(path.c_str(), 0644);
  ApiTokens readable(path);
  // With mode 0644 both ways in are refused: loading the file, and adding a token to it.
  EXPECT_THROW(readable.Load(), std::runtime_error);
  EXPECT_THROW(AddToken(path, "x", Role::kViewer), std::runtime_error);
  ::chmod(path.c_str(), 0600);
  std::ofstream(path, std::ios::app) << "bad:root:" << TokenHash("x") << "\n";
  try {
    ApiTokens bad(path);
    bad.Load();
    ADD_FAILURE() << "an unknown role is refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(":3: unknown role \"root\""), std::string::npos)
        << e.what();
  }
}

TEST(UserNameTest, AcceptsPlainNamesOnly) {
  for (const char* ok : {"alice", "a.b-c_d", "A1"}) EXPECT_TRUE(IsValidUserName(ok)) << ok;
  // The colon and the newline matter most, since they separate fields and lines in the files these
  // names are written to.
  for (const char* bad : {"", "-x", "a b", "a:b", "é", "a\n"}) {
    EXPECT_FALSE(IsValidUserName(bad)) << bad;
  }
  EXPECT_FALSE(IsValidUserName(std::string(65, 'a')));
}

TEST(PasswordTest, HashesAreSaltedAndChecked) {
  const std::string a = HashPassword("pw"), b = HashPassword("pw");
  EXPECT_NE(a, b) << "a fresh salt each time";
  EXPECT_TRUE(CheckPassword("pw", a));
  EXPECT_TRUE(CheckPassword("pw", b));
  EXPECT_FALSE(CheckPassword("pW", a));
  // A stored text that is no hash, or is empty, must give a plain refusal for every password.
  EXPECT_FALSE(CheckPassword("pw", "not a hash"));
  EXPECT_FALSE(CheckPassword("pw", ""));
}

TEST(SessionStoreTest, SessionsExpireWhenIdleAndTheTableIsBounded) {
  platform::ManualClock clock;
  SessionStore store(clock, /*idle_ms=*/1000, /*max_sessions=*/3);
  const Session s = store.Create("alice");
  EXPECT_EQ(s.id.size(), 64u);
  EXPECT_NE(s.id, s.csrf_token);
  // Two steps of 900 ms pass the 1000 ms idle limit in total, but the Find between them starts the
  // idle time again. The later step of 1001 ms has no such Find.
  clock.Advance(900);
  ASSERT_TRUE(store.Find(s.id));  // a request: idle time starts again
  clock.Advance(900);
  ASSERT_TRUE(store.Find(s.id));
  EXPECT_EQ(store.Find(s.id)->user, "alice");
  clock.Advance(1001);
  EXPECT_FALSE(store.Find(s.id)) << "idle too long";

  // Fills the table to its limit of three. The clock stands still from here on, so the order of
  // use has to decide which session makes room for d.
  const Session a = store.Create(), b = store.Create(), c = store.Create();
  store.Find(a.id);  // b is now the least recently used
  const Session d = store.Create();
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.Find(b.id));
  EXPECT_TRUE(store.Find(a.id));
  EXPECT_TRUE(store.Find(c.id));
  EXPECT_TRUE(store.Find(d.id));
  EXPECT_FALSE(store.Find(""));

  store.SetFlash(a.id, "Saved.");
  EXPECT_EQ(store.TakeFlash(a.id), "Saved.");
  // Taking a message removes it, and the session itself stays until Remove.
  EXPECT_EQ(store.TakeFlash(a.id), "") << "shown once";
  store.Remove(a.id);
  EXPECT_FALSE(store.Find(a.id));
}

TEST(SessionStoreTest, ASessionEndsAtItsLifetimeHoweverBusy) {
  platform::ManualClock clock;
  SessionStore store(clock, /*idle_ms=*/1000, /*max_sessions=*/3, /*lifetime_ms=*/5000);
  const Session s = store.Create("alice", "$y$hash");
  EXPECT_EQ(store.Find(s.id)->password_hash, "$y$hash");
  // Steps of 900 ms stay under the idle limit, so only the lifetime of 5000 ms can end this
  // session. Five steps reach 4500 ms and it is still found; the sixth reaches 5400 ms.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(900);
    ASSERT_TRUE(store.Find(s.id)) << i;
  }
  clock.Advance(900);
  EXPECT_FALSE(store.Find(s.id)) << "5.4 s after it was made, used every 0.9 s";
}

TEST(VisitorTokensTest, ATokenBelongsToOneIdAndOneKey) {
  // Two objects with separate keys, so the same id must give different tokens in each.
  const VisitorTokens tokens, other;
  const std::string id = VisitorTokens::NewId();
  EXPECT_TRUE(VisitorTokens::IsId(id));
  EXPECT_FALSE(VisitorTokens::IsId(id.substr(1)));
  // Has the full 64 characters, so it is the "G" that must be refused and not the length.
  EXPECT_FALSE(VisitorTokens::IsId(std::string(63, 'a') + "G"));
  EXPECT_EQ(tokens.TokenFor(id), tokens.TokenFor(id));
  EXPECT_EQ(tokens.TokenFor(id).size(), 64u);
  EXPECT_NE(tokens.TokenFor(id), id);
  EXPECT_NE(tokens.TokenFor(id), tokens.TokenFor(VisitorTokens::NewId()));
  EXPECT_NE(tokens.TokenFor(id), other.TokenFor(id)) << "a restart makes a new key";
}

TEST(FlashBoxTest, AMessageIsShownOnceWhileFreshAndTheBoxIsBounded) {
  platform::ManualClock clock;
  FlashBox box(clock, /*lifetime_ms=*/1000, /*max=*/2);
  box.Put("a", "Saved.");
  EXPECT_EQ(box.Take("a"), "Saved.");
  EXPECT_EQ(box.Take("a"), "");
  box.Put("b", "old");
  clock.Advance(1001);
  EXPECT_EQ(box.Take("b"), "") << "too old";
  // Three messages for a box of two: the third pushes out the first, and the two newer ones
  // remain.
  box.Put("c", "1");
  box.Put("d", "2");
  box.Put("e", "3");
  EXPECT_EQ(box.Take("c"), "") << "pushed out";
  EXPECT_EQ(box.Take("d") + box.Take("e"), "23");
}

TEST(LoginThrottleTest, AHeldKeyWaitsForItsCheck) {
  platform::ManualClock clock;
  LoginThrottle t(clock);
  // 0 means that the caller now holds the key and may run its check; any other value is a wait,
  // and the key was not taken.
  EXPECT_EQ(t.Hold("k"), 0);
  EXPECT_EQ(t.Hold("k"), 1000) << "another check of the key runs";
  t.Failed("k");
  t.Release("k");
  EXPECT_EQ(t.Hold("k"), 1000) << "its wait";
  // The flag passes over the wait left by the failure but not over a hold, so the next call is
  // turned away although it sets the flag too.
  EXPECT_EQ(t.Hold("k", /*despite_wait=*/true), 0);
  EXPECT_EQ(t.Hold("k", /*despite_wait=*/true), 1000);
  t.Release("k");
  // With a single slot the second Acquire must return false, and the slot can be taken again once
  // released.
  HashSlots slots(1);
  EXPECT_TRUE(slots.Acquire(0));
  EXPECT_FALSE(slots.Acquire(10));
  slots.Release();
  EXPECT_TRUE(slots.Acquire(0));
}

TEST(SecretTest, CompareAndRandomTokens) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "ab"));
  EXPECT_FALSE(SameSecret("", "a"));
  EXPECT_TRUE(SameSecret("", ""));
  // A given text that repeats a shorter secret is not the secret.
  EXPECT_FALSE(SameSecret("abcabc", "abc"));
  EXPECT_FALSE(SameSecret("a", ""));
  EXPECT_NE(RandomToken(), RandomToken());
  // The argument counts bytes, each written as two hex digits.
  EXPECT_EQ(RandomToken(4).size(), 8u);
}

TEST(LoginThrottleTest, EachFailureDoublesTheWaitUpToTheCap) {
  platform::ManualClock clock;
  LoginThrottle t(clock);
  EXPECT_EQ(t.WaitMs("addr:1"), 0);
  int64_t expected[] = {1000, 2000, 4000, 8000};
  // Waiting out a delay brings WaitMs to 0 but does not forget the failures, so the next one still
  // doubles. Advancing by exactly the wait is enough.
  for (int64_t wait : expected) {
    t.Failed("addr:1");
    EXPECT_EQ(t.WaitMs("addr:1"), wait);
    clock.Advance(wait);
    EXPECT_EQ(t.WaitMs("addr:1"), 0);
  }
  // With the four above this makes 44 failures. Unlimited doubling would reach 1000 * 2^43 ms, so
  // the cap must hold however long the run of failures is.
  for (int i = 0; i < 40; ++i) t.Failed("addr:1");
  EXPECT_EQ(t.WaitMs("addr:1"), LoginThrottle::kMaxWaitMs);
  EXPECT_EQ(t.WaitMs("addr:2"), 0) << "keys are apart";
  t.Succeeded("addr:1");
  EXPECT_EQ(t.WaitMs("addr:1"), 0);
}

TEST(LoginThrottleTest, TheTableIsBounded) {
  platform::ManualClock clock;
  LoginThrottle t(clock, /*max_keys=*/2);
  t.Failed("a");
  // The steps give the keys different ages, so which one is oldest is certain. They are also far
  // shorter than a first wait of 1000 ms, so "b" must still be waiting at the end.
  clock.Advance(10);
  t.Failed("b");
  clock.Advance(10);
  t.Failed("c");  // pushes out "a", the oldest
  EXPECT_EQ(t.WaitMs("a"), 0);
  EXPECT_GT(t.WaitMs("b"), 0);
  EXPECT_GT(t.WaitMs("c"), 0);
}

}  // namespace
}  // namespace web::auth
