#include "shared/mail_template.h"

#include <gtest/gtest.h>

namespace shared {
namespace {

const MailFacts kFacts{"Servers",
                       "web1",
                       "80",
                       "connection refused",
                       "1/3/2027 8:43:12 AM",
                       "failed",
                       "2027-01-03T08:43:12+01:00"};

TEST(MailTemplate, FillsEveryPlaceholder) {
  struct Case {
    const char* text;
    const char* filled;
  } cases[] = {
      {"<DEVICE> <PORT> <STATE>", "web1 80 failed"},
      {"<GROUP> - <DEVICE> at <ISODATE>: <REASON>",
       "Servers - web1 at 2027-01-03T08:43:12+01:00: connection refused"},
      {"<DATE> and <ISODATE>", "1/3/2027 8:43:12 AM and 2027-01-03T08:43:12+01:00"},
      // Other letter cases are kept as they are, as for the five older ones.
      {"<state> <IsoDate> <device>", "<state> <IsoDate> <device>"},
      {"no placeholder", "no placeholder"},
  };
  for (const Case& c : cases) EXPECT_EQ(FillMailPlaceholders(c.text, kFacts), c.filled) << c.text;
}

// A template without the two newer placeholders is filled as it always was, and a value
// that holds a placeholder is not filled again by a later one only where the order says so.
TEST(MailTemplate, TheOlderPlaceholdersAreFilledAsBefore) {
  for (const char* text : {"<GROUP>/<DEVICE> port <PORT>: <REASON> at <DATE>", "<DATE><DATE>"}) {
    EXPECT_EQ(FillMailPlaceholders(text, kFacts),
              FillPlaceholders(text, kFacts.group, kFacts.device, kFacts.port, kFacts.reason,
                               kFacts.date))
        << text;
  }
  MailFacts odd = kFacts;
  odd.group = "<STATE>";
  EXPECT_EQ(FillMailPlaceholders("<GROUP>", odd), "failed")
      << "the fixed order: a group label holding <STATE> gets the state, as one holding "
         "<DEVICE> gets the name";
}

}  // namespace
}  // namespace shared
