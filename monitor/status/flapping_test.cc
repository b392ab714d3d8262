#include "monitor/status/flapping.h"

#include "monitor/status/status_accounting.h"

#include <gtest/gtest.h>

#include <string>

namespace monitor {
namespace {

TEST(FlappingTest, ThePercentWeighsEachChangeByItsAge) {
  const std::string steady(21, '1');
  struct Case {
    std::string results;  // oldest first
    const char* percent;
  } cases[] = {
      {"", "0"},
      {"1", "0"},
      {steady, "0"},
      {"101010101010101010101", "100"},
      {"0" + std::string(20, '1'), "3.75"},            // the oldest change: weight 0.75
      {std::string(20, '1') + "0", "6.25"},            // the newest change: weight 1.25
      {"10", "6.25"},                                  // few results weigh as the newest
      {std::string(11, '1') + std::string(10, '0'), "5.07"},  // the 11th change: 1.0132
      {"111111111110101010101", "56.58"},              // the newest ten changes
      {"0101" + steady, "0"},                          // older than 21 results: gone
      {"0101" + std::string(20, '1') + "0", "6.25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlapPercentText(FlapPercent(c.results)), c.percent) << c.results;
  }
}

TEST(FlappingTest, AFlappingPortHoldsItsMailsBack) {
  struct Case {
    int32_t owed, held;
  } cases[] = {
      {0, 0},
      {kOwedFailureMail, kFailureMailHeld},
      {kOwedRecoveryMail, 0},
      {kOwedFailureEvent | kOwedFailureMail, kOwedFailureEvent | kFailureMailHeld},
      {kOwedRecoveryEvent | kOwedRecoveryMail | kFailureMailHeld,
       kOwedRecoveryEvent | kFailureMailHeld},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldFlappingMails(c.owed), c.held) << c.owed;
}

}  // namespace
}  // namespace monitor
