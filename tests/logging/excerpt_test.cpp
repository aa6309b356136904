/*
 * Checks how log_excerpt turns arbitrary bytes into a short printable text that cannot break a log
 * line. Two tables of rows share one row type, one for the default style and one for
 * ExcerptStyle::kReply, which escapes and reports cuts differently. The last two tests use the
 * overload for a whole string, first on a very large input and then through the real log.
 */
#include "logging/excerpt.h"

#include <gtest/gtest.h>

#include <regex>

#include "logging/log.h"
#include "settings/settings.h"
#include "support.h"

namespace {

struct ExcerptCase {
  const char* name;
  // A std::string built with an explicit length can hold a NUL byte, which a plain literal would
  // end at.
  std::string data;
  // Counted in bytes of output, escapes included. The note about what was cut comes on top of it
  // and counts bytes of input.
  size_t limit;
  std::string excerpt;
};

void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }

class Excerpt : public ::testing::TestWithParam<ExcerptCase> {};

// Characters and escapes go in whole or not at all. With limit 4, "ab中" keeps ab, since the 3
// bytes of 中 would make 5. With limit 5, four line feeds give two escapes of 2 bytes each; a third
// would make 6, so 2 input bytes are reported. A backslash is doubled so that a typed \n differs
// from an escaped line feed.
TEST_P(Excerpt, IsBoundedEscapedAndWholeInItsCharacters) {
  EXPECT_EQ(log_excerpt(GetParam().data.data(), GetParam().data.size(), GetParam().limit), GetParam().excerpt);
}

// "é" is C3 A9, "中" E4 B8 AD, "😀" F0 9F 98 80.
INSTANTIATE_TEST_SUITE_P(
    Texts, Excerpt,
    ::testing::Values(
        ExcerptCase{"plain", "{\"head\":1}", 256, "{\"head\":1}"},
        ExcerptCase{"empty", "", 256, ""},
        ExcerptCase{"exactly_the_limit", "abcd", 4, "abcd"},
        ExcerptCase{"one_over", "abcde", 4, "abcd ... (1 more bytes)"},
        ExcerptCase{"nothing_fits", "abc", 0, " ... (3 more bytes)"},
        ExcerptCase{"forged_line", "x\n2026-12-21 09:15:02.137 [FATAL] forged", 256,
                    "x\\n2026-12-21 09:15:02.137 [FATAL] forged"},
        ExcerptCase{"line_ends_and_tab", "a\r\nb\tc", 256, "a\\r\\nb\\tc"},
        ExcerptCase{"terminal_escape", "\x1b[2J\x1b]0;title\x07", 256, "\\x1B[2J\\x1B]0;title\\x07"},
        ExcerptCase{"nul_and_delete", std::string("a\0b\x7f", 4), 256, "a\\x00b\\x7F"},
        ExcerptCase{"backslash_stays_unambiguous", "a\\nb", 256, "a\\\\nb"},
        ExcerptCase{"utf8_kept", "é中😀", 256, "é中😀"},
        ExcerptCase{"no_cut_inside_a_character", "ab中", 4, "ab ... (3 more bytes)"},
        ExcerptCase{"no_cut_inside_an_emoji", "😀😀", 7, "😀 ... (4 more bytes)"},
        ExcerptCase{"an_escape_is_not_split", "ab\ncd", 3, "ab ... (3 more bytes)"},
        ExcerptCase{"c1_controls", "a\xc2\x85" "b\xc2\x9b", 256, "a\\u0085b\\u009B"},
        ExcerptCase{"invalid_bytes", "\xff\xfe" "a\x80", 256, "\\xFF\\xFEa\\x80"},
        ExcerptCase{"overlong_and_surrogate", "\xc0\xaf\xed\xa0\x80", 256, "\\xC0\\xAF\\xED\\xA0\\x80"},
        ExcerptCase{"beyond_unicode", "\xf4\x90\x80\x80", 256, "\\xF4\\x90\\x80\\x80"},
        ExcerptCase{"truncated_sequence_at_the_end", "a\xe4\xb8", 256, "a\\xE4\\xB8"},
        ExcerptCase{"escapes_count_towards_the_limit", "\n\n\n\n", 5, "\\n\\n ... (2 more bytes)"}));

class ReplyExcerpt : public ::testing::TestWithParam<ExcerptCase> {};

// This style writes every escape as \x and two lower-case digits, so a line feed is \x0a and takes
// 4 bytes. After 254 letters it would reach 258, over the 256 allowed, and both line feeds are
// cut. A backslash is not doubled here.
TEST_P(ReplyExcerpt, IsBoundedPrintableAndSaysWhatWasCut) {
  const ExcerptCase& c = GetParam();
  EXPECT_EQ(log_excerpt(c.data.data(), c.data.size(), c.limit, ExcerptStyle::kReply), c.excerpt);
}

// The configuration reply's form, as its standard error and log lines have always shown it.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReplyExcerpt,
    ::testing::Values(
        ExcerptCase{"empty", "", kExcerptLimit, ""},
        ExcerptCase{"short_kept_whole", R"({"a":1})", kExcerptLimit, R"({"a":1})"},
        ExcerptCase{"controls_escaped", "a\r\nb\x1b[0m\t", kExcerptLimit, "a\\x0d\\x0ab\\x1b[0m\\x09"},
        ExcerptCase{"nul_shown", std::string("a\0b", 3), kExcerptLimit, "a\\x00b"},
        ExcerptCase{"utf8_kept", "电压 °C", kExcerptLimit, "电压 °C"},
        ExcerptCase{"invalid_bytes_escaped", "\xff\xc3", kExcerptLimit, "\\xff\\xc3"},
        ExcerptCase{"backslash_as_it_is", "a\\nb", kExcerptLimit, "a\\nb"},
        ExcerptCase{"c1_control_byte_by_byte", "a\xc2\x85" "b\x7f", kExcerptLimit, "a\\xc2\\x85b\\x7f"},
        ExcerptCase{"exactly_the_bound", std::string(256, 'a'), kExcerptLimit, std::string(256, 'a')},
        ExcerptCase{"one_beyond", std::string(257, 'a'), kExcerptLimit, std::string(256, 'a') + "... (1 more bytes cut)"},
        // An escape counts four bytes, and is never split.
        ExcerptCase{"escapes_count", std::string(254, 'a') + "\n\n", kExcerptLimit,
                    std::string(254, 'a') + "... (2 more bytes cut)"},
        // A character is never split either.
        ExcerptCase{"characters_whole", std::string(255, 'a') + "电", kExcerptLimit,
                    std::string(255, 'a') + "... (3 more bytes cut)"}));

TEST(ExcerptOfAString, CutsTenMegabytesToTheDefaultLimit) {
  std::string big(10 * 1024 * 1024, 'z');
  std::string e = log_excerpt(big);
  // 10 MiB is 10485760 bytes; less the 256 shown, 10485504 are left.
  EXPECT_EQ(e, std::string(256, 'z') + " ... (10485504 more bytes)");
}

// What a caller does with it: the whole of an excerpt stays on its own log line.
TEST(ExcerptOfAString, StaysOneLineInTheLog) {
  support::TempDir dir;
  support::start_logging(dir.path());
  // The line feed before the date would start a second, forged log line if it were written raw.
  std::string payload = "{\"head\":\n2026-12-21 09:15:02.137 [FATAL] forged line\r\n" + std::string(1000, 'p');
  my_zlog_error("Error before: [%s]", log_excerpt(payload).c_str());
  auto lines = support::log_lines(dir.path());
  my_log_close();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\[ERROR\] Error before: \[\{"head":\\n2026-12-21 09:15:02\.137 \[FATAL\] forged line\\r\\np+ \.\.\. \(\d+ more bytes\)\]$)")))
      << lines[0];
  // The excerpt's 256 bytes plus date, level, message text and cut note come to well under 400,
  // although the payload is over 1000.
  EXPECT_LT(lines[0].size(), 400u);
}

}  // namespace
