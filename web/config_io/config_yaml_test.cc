// Texts of every shape survive the YAML file: what is written is read back unchanged.
#include "web/config_io/config_yaml.h"

#include <gtest/gtest.h>

namespace web::config_io {
namespace {

// Exercises the YAML writer and reader together, then the block style and the limit on values. The
// first test puts each awkward text into a field without `omit_empty` and one that may be
// multi-line, and expects it back byte for byte. The samples cover words and signs that YAML would
// take for its own syntax, and line breaks that fit a literal block or do not.
TEST(ConfigYamlTest, EveryTextReadsBackAsItWasWritten) {
  const std::string texts[] = {
      "",          "null",   "~",       "true",     "123",
      "a: b",      "- a",    "#c",      " lead",    "trail ",
      "tab\there", "été",    "x\ny\n",  "x\ny",     "x\n\ny  \n",
      "x\n\n",     "\nx\n",  " x\ny\n", "x\r\ny\n", "<DEVICE> down",
      "'quoted'",  "\"dq\"", "a\\b",    "{x}",      "[x]",
      "*x",        "&x",     "!x",      "%x",       "@x",
  };
  for (const std::string& t : texts) {
    Config c;
    TemplateEntry s;
    s.subject = "s";
    s.from = t;
    s.failure = t;
    c.templates.push_back(s);
    const std::string yaml = WriteConfigYaml(c);
    std::vector<InputError> errors;
    const Config back = ReadConfigYaml(yaml, &errors);
    ASSERT_TRUE(errors.empty()) << "[" << t << "] " << ErrorText(errors.front()) << "\n" << yaml;
    ASSERT_EQ(back.templates.size(), 1u);
    EXPECT_EQ(back.templates[0].from, t) << yaml;
    EXPECT_EQ(back.templates[0].failure, t) << yaml;
  }
}

TEST(ConfigYamlTest, AMultiLineBodyIsABlockWithoutBlankLinesAdded) {
  Config c;
  TemplateEntry s;
  s.subject = "s";
  // If the writer kept the last line break, a blank line would stand before `recovery:` and the
  // search would fail.
  s.failure = "Failed:\n<REASON>\n";
  c.templates.push_back(s);
  EXPECT_NE(WriteConfigYaml(c).find("    failure: |\n      Failed:\n      <REASON>\n    recovery:"),
            std::string::npos)
      << WriteConfigYaml(c);
}

TEST(ConfigYamlTest, ManyValuesAreRefusedBeforeTheyFillTheMemory) {
  std::string many = "groups: [";
  // About 4.2 MB, well under kMaxYamlBytes, so the count of values is what refuses it.
  for (int i = 0; i < 2'100'000; ++i) many += "1,";
  many += "1]\n";
  std::vector<InputError> errors;
  ReadConfigYaml(many, &errors);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().message.find("more than 2000000 values"), std::string::npos)
      << ErrorText(errors.front());
}

}  // namespace
}  // namespace web::config_io
