/*
 * Checks the mail text functions against fixed tables and by decoding their output again. Three
 * helpers undo the formatting: one cuts CRLF text into lines, two turn base64 and quoted-printable
 * back into bytes, so a round trip needs no stored encoded text. Tests of single functions come
 * first and whole composed messages last. The tests share no state, except that the date test
 * changes the process time zone and puts it back.
 */
#include "platform/smtp_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace platform {
namespace {

// A CRLF at the end yields no extra empty line, so text with and without it gives the same result;
// empty lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

std::string DecodeBase64(const std::string& in) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // acc never needs clearing: old bits move off the top and the mask below drops the rest. For
    // "YQ" the digits 24 and 16 give 1552 in 12 bits, and 1552 >> 4 is 97, the letter 'a'.
    acc = (acc << 6) | static_cast<uint32_t>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Hard line breaks are copied through and soft ones vanish. With the loop's own step, each i += 2
// passes over the three characters of "=\r\n" or "=3D".
std::string DecodeQuotedPrintable(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
    } else if (in.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

TEST(ParseMailAddressTest, AcceptsPlainAddresses) {
  const struct {
    const char* text;
    const char* bare;
  } cases[] = {
      {"ops@example.com", "ops@example.com"},
      {"  ops@example.com\t", "ops@example.com"},
      {"<ops@example.com>", "ops@example.com"},
      {" <first.last+tag@mail.example-host.org> ", "first.last+tag@mail.example-host.org"},
      {"o'brien@example.com", "o'brien@example.com"},
      {"ops@localhost", "ops@localhost"},
      {"ops@[192.0.2.1]", "ops@[192.0.2.1]"},
      {"ops@[IPv6:2001:db8::1]", "ops@[IPv6:2001:db8::1]"},
  };
  for (const auto& c : cases) {
    std::string bare;
    EXPECT_TRUE(ParseMailAddress(c.text, &bare)) << c.text;
    EXPECT_EQ(bare, c.bare) << c.text;
  }
}

TEST(ParseMailAddressTest, RefusesWhatIsNotAnAddress) {
  const char* cases[] = {
      "",
      "   ",
      "ops",
      "@example.com",
      "ops@",
      "ops@@example.com",
      "a b@example.com",
      "ops@exa mple.com",
      "ops@example.com\r\nRCPT TO:<evil@example.net>",
      "ops@example.com\n",
      "ops\r@example.com",
      "<ops@example.com",
      "ops@example.com>",
      "<<ops@example.com>>",
      "ops@<example.com>",
      "Ops Team <ops@example.com>",
      "\"ops team\"@example.com",
      "ops,noc@example.com",
      "ops;noc@example.com",
      "ops(x)@example.com",
      "ops@exa_mple.com",
      "ops@example..com",
      "ops@.example.com",
      "ops@example.com.",
      "ops@[192.0.2.1",
      "ops@[192.0.2 .1]",
      "ops@ex\xc3\xa4mple.com",
      "\xc3\xb6ps@example.com",
      "ops@example.com\x01",
  };
  for (const char* c : cases) {
    // The preset value shows that a refusal leaves the output string alone.
    std::string bare = "untouched";
    EXPECT_FALSE(ParseMailAddress(c, &bare)) << c;
    EXPECT_EQ(bare, "untouched") << c;
  }
  std::string bare;
  // 250 + 12 is 262 characters, over the limit of 254; both parts are otherwise valid, so only the
  // length check can refuse it.
  EXPECT_FALSE(ParseMailAddress(std::string(250, 'a') + "@example.com", &bare)) << "too long";
}

// Splitting does not check the items: angle brackets stay on for ParseMailAddress to remove.
TEST(SplitRecipientListTest, CommasAndSemicolonsSeparate) {
  const struct {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"ops@example.com", {"ops@example.com"}},
      {"a@x.org, b@y.org;c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
      {" a@x.org ;; ,b@y.org, ", {"a@x.org", "b@y.org"}},
      {"<a@x.org>;<b@y.org>", {"<a@x.org>", "<b@y.org>"}},
      {"", {}},
      {" , ; ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitRecipientList(c.text), c.items) << c.text;
}

// Only a CR followed by LF counts as one break, so "\n\r" gives two blanks. The "Bcc:" case shows
// that text shaped like a header line stays inside the subject.
TEST(FlattenHeaderTextTest, EveryLineBreakBecomesOneBlank) {
  const struct {
    const char* text;
    const char* flat;
  } cases[] = {
      {"Router down", "Router down"},
      {"a\r\nb", "a b"},
      {"a\nb", "a b"},
      {"a\rb", "a b"},
      {"a\n\rb", "a  b"},
      {"a\r\n\r\nBcc: x@y.org", "a  Bcc: x@y.org"},
      {"end\n", "end "},
  };
  for (const auto& c : cases) EXPECT_EQ(FlattenHeaderText(c.text), c.flat) << c.text;
}

TEST(EncodeSubjectTest, PrintableAsciiStaysAsItIs) {
  for (const char* s : {"", "Router down", "Port 25 on gw1\tfailed", "50% = half"}) {
    EXPECT_EQ(EncodeSubject(s), s);
  }
}

// Whatever needs encoding comes out as encoded-words that decode to the text, each
// holding whole UTF-8 characters, within the line lengths.
TEST(EncodeSubjectTest, EncodedWordsCarryTheTextInWholeCharacters) {
  // Characters of four, two and three bytes meet the 39-byte cut differently: a full word takes 36
  // bytes of emoji, 38 of umlauts and all 39 of kanji, so both the backing off and the exact fit
  // are covered.
  std::string emoji;
  for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string umlauts;
  for (int i = 0; i < 50; ++i) umlauts += "\xC3\xA4";
  std::string kanji;
  for (int i = 0; i < 30; ++i) kanji += "\xE6\x9D\xB1";
  const std::string cases[] = {
      "St\xC3\xB6rung: Ger\xC3\xA4t down",
      umlauts,
      kanji,
      emoji,
      "control \x01 inside",
      "looks =?encoded?= but is not",
      std::string(1200, 'x'),
  };
  const std::regex word(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]+)\?=)");
  for (const std::string& c : cases) {
    const std::string encoded = EncodeSubject(c);
    const std::vector<std::string> lines = Lines(encoded);
    ASSERT_FALSE(lines.empty()) << c;
    std::string decoded;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string w = lines[i];
      if (i > 0) {
        ASSERT_EQ(w.substr(0, 1), " ") << "continuation line of " << c;
        w = w.substr(1);
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_match(w, m, word)) << w;
      EXPECT_LE(w.size(), 75u) << w;
      EXPECT_LE(lines[i].size() + (i == 0 ? std::string("Subject: ").size() : 0), 78u) << w;
      const std::string piece = DecodeBase64(m[1]);
      ASSERT_FALSE(piece.empty());
      EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << "split character in " << w;
      decoded += piece;
    }
    EXPECT_EQ(decoded, c);
  }
}

TEST(CanonicalBodyTest, EveryLineEndsInCrLf) {
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"", ""},
      {"one line", "one line\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb\r\n", "a\r\nb\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"a\n\nb\n", "a\r\n\r\nb\r\n"},
      {"\n", "\r\n"},
      {".\n..\n", ".\r\n..\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalBody(c.text), c.canonical) << c.text;
}

// The literal with \x9F is split so that the hex escape does not swallow the 'e'. In the last case
// 100 encoded bytes fill four lines of 25 tokens, and 80 blanks become 75 with a soft break, then
// four and "=20".
TEST(QuotedPrintableTest, EncodesWhatIsNotPlainAndKeepsLinesShort) {
  const struct {
    std::string body;
    std::string encoded;  // empty: only the line rule and the round trip are checked
  } cases[] = {
      {"a=b\r\n", "a=3Db\r\n"},
      {"trailing \r\n", "trailing=20\r\n"},
      {"tab\t\r\n", "tab=09\r\n"},
      {"in between\tstays\r\n", "in between\tstays\r\n"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e\r\n",
       "Gr=C3=BC=C3=9Fe\r\n"},
      {".\r\n", ".\r\n"},
      {std::string(200, 'x') + "\r\n", ""},
      {std::string(100, '\xC3') + "\r\n\r\n" + std::string(80, ' ') + "\r\n", ""},
  };
  for (const auto& c : cases) {
    const std::string qp = QuotedPrintable(c.body);
    if (!c.encoded.empty()) {
      EXPECT_EQ(qp, c.encoded);
    }
    for (const std::string& line : Lines(qp)) {
      EXPECT_LE(line.size(), 76u) << line;
      EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << line;
    }
    EXPECT_EQ(DecodeQuotedPrintable(qp), c.body);
  }
}

TEST(MailDateTest, EnglishNamesAndTheZoneOffset) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied because a later setenv may change or free the string getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  // In POSIX TZ strings a positive number counts hours west of UTC, so "EST5" prints as -0500 and
  // "IST-5:30" as +0530.
  const struct {
    const char* tz;
    int64_t when;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"EST5", 0, "Wed, 31 Dec 1969 19:00:00 -0500"},
      {"IST-5:30", 1766065507, "Thu, 18 Dec 2025 19:15:07 +0530"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r need not read TZ again by itself, so each change is followed by tzset.
    tzset();
    EXPECT_EQ(MailDate(c.when), c.text) << c.tz;
  }
  // An unset TZ and an empty one can mean different zones, so the unset case is restored by
  // removing the variable.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The ids come quickly from one thread, so many share the time part and differ by the random
// number and the counter.
TEST(NewMessageIdTest, UniqueAndInTheSendersDomain) {
  std::set<std::string> seen;
  const std::regex form(R"(<[0-9a-f]+\.[0-9a-f]+\.[0-9]+@example\.com>)");
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewMessageId("example.com");
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_TRUE(NewMessageId("").ends_with("@localhost>"));
}

TEST(ComposeMessageTest, HeadersThenBlankLineThenBody) {
  const MailMessage m{"noc@example.com",
                      {"ops@example.com", "oncall@example.org"},
                      "Router down",
                      "gw1 failed\nat 10:00"};
  // Date and id are passed in, so the whole text can be compared exactly, including field order,
  // the LF turned to CRLF and the line end added after the last line.
  EXPECT_EQ(ComposeMessage(m, "Thu, 18 Dec 2025 13:45:07 +0100", "<1.2.3@example.com>"),
            "Date: Thu, 18 Dec 2025 13:45:07 +0100\r\n"
            "From: noc@example.com\r\n"
            "To: ops@example.com, oncall@example.org\r\n"
            "Subject: Router down\r\n"
            "Message-ID: <1.2.3@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "gw1 failed\r\n"
            "at 10:00\r\n");
}

// 998 and 999 octets stand on either side of the 7bit limit; the CRLF that the canonical form adds
// is not counted.
TEST(ComposeMessageTest, TransferEncodingFollowsTheBody) {
  const struct {
    std::string body;
    const char* encoding;
  } cases[] = {
      {"plain ASCII\n", "7bit"},
      {"", "7bit"},
      {std::string(998, 'x'), "7bit"},
      {std::string(999, 'x'), "quoted-printable"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e\n",
       "quoted-printable"},
      {"bell \x07\n", "quoted-printable"},
  };
  for (const auto& c : cases) {
    const MailMessage m{"a@example.com", {"b@example.com"}, "s", c.body};
    const std::string text = ComposeMessage(m, "date", "<id@example.com>");
    EXPECT_NE(text.find(std::string("\r\nContent-Transfer-Encoding: ") + c.encoding + "\r\n"),
              std::string::npos)
        << c.encoding << " for a body of " << c.body.size();
    for (const std::string& line : Lines(text)) EXPECT_LE(line.size(), 998u);
  }
}

TEST(ComposeMessageTest, LongRecipientListsAreFolded) {
  MailMessage m{"a@example.com", {}, "s", "b"};
  // Each address has 22 or 23 characters: "To:" and three of them reach column 74 and a fourth
  // would reach 98, so three go on each line.
  for (int i = 0; i < 12; ++i) m.to.push_back("recipient" + std::to_string(i) + "@example.com");
  const std::string text = ComposeMessage(m, "date", "<id@example.com>");
  const std::string to =
      text.substr(text.find("To:"), text.find("\r\nSubject:") - text.find("To:"));
  std::string unfolded;
  for (const std::string& line : Lines(to + "\r\n")) {
    EXPECT_LE(line.size(), 78u) << line;
    unfolded += line;
  }
  // Removing only the CRLFs leaves the blank that began each continuation line, which restores ",
  // " between addresses.
  std::string expected = "To:";
  for (size_t i = 0; i < m.to.size(); ++i) expected += (i ? ", " : " ") + m.to[i];
  EXPECT_EQ(unfolded, expected);
}

}  // namespace
}  // namespace platform
