/*
 * Checks how command text becomes words, glob patterns, separate commands and option letters, and
 * how a destination argument splits into host, port and path. Tables drive most tests: a loop
 * feeds each row to the function under test, and SCOPED_TRACE puts the row's name or input into a
 * failure message. The command parsers return a bool and fill out parameters, so ASSERT_TRUE stops
 * a test before the output of a failed call is compared. SplitDestination instead returns a struct
 * whose ok flag carries success.
 */
#include <gtest/gtest.h>

#include "CommandLine.h"

namespace sftpx {
namespace {

struct ParseCase {
  const char* name;
  const char* line;
  std::vector<std::string> words;
  bool ignore_errors;
  bool no_echo;
};

// Blank and comment lines parse successfully to no words, so callers must handle an empty list.
// The words hold neither the prefix characters nor the quotes: "-@rm x" gives "rm" and "x" with
// both flags set.
const ParseCase kParseCases[] = {
    {"blank line", "   ", {}, false, false},
    {"comment", "  # get x", {}, false, false},
    {"words split on runs of blanks", "get\t a   b ", {"get", "a", "b"}, false, false},
    {"double quotes keep blanks", "put \"my file\" x", {"put", "my file", "x"}, false, false},
    {"single quotes keep backslashes", "rm 'a\\b'", {"rm", "a\\b"}, false, false},
    {"escaped quote inside double quotes", "rm \"a\\\"b\"", {"rm", "a\"b"}, false, false},
    {"backslash escapes a blank", "rm a\\ b", {"rm", "a b"}, false, false},
    {"quotes join with the rest of the word", "rm a'b c'd", {"rm", "ab cd"}, false, false},
    {"empty quotes are a word", "rename '' x", {"rename", "", "x"}, false, false},
    {"dash prefix ignores errors", "-rm x", {"rm", "x"}, true, false},
    {"at prefix suppresses the echo", "@ls", {"ls"}, false, true},
    {"both prefixes", "-@rm x", {"rm", "x"}, true, true},
    {"a dash later is a flag", "ls -l", {"ls", "-l"}, false, false},
};

TEST(CommandLine, ParsesWordsQuotesAndPrefixes) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so a flag set by one line cannot leak into the next.
    CommandLine parsed;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(c.line, &parsed, &error)) << error;
    EXPECT_EQ(parsed.words, c.words);
    EXPECT_EQ(parsed.ignore_errors, c.ignore_errors);
    EXPECT_EQ(parsed.no_echo, c.no_echo);
  }
}

TEST(CommandLine, RejectsUnterminatedQuotesAndTrailingBackslash) {
  for (const char* line : {"get \"a", "get 'a", "get a\\"}) {
    SCOPED_TRACE(line);
    CommandLine parsed;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(line, &parsed, &error));
    // Only the presence of a message is required, so its wording may change.
    EXPECT_FALSE(error.empty());
  }
}

// A glob character that was quoted or escaped is a character of a name: the pattern form
// escapes it, and a backslash that came through quoting, so that it matches itself.
TEST(CommandLine, QuotedGlobCharactersAreLiteralInPatterns) {
  struct Case {
    const char* line;
    std::string word;
    std::string pattern;
  };
  // In the last row the parser sees "x\\*" in double quotes: the escaped pair becomes one
  // backslash, giving the word x\*, and the pattern then escapes both characters as x\\\*. In 'a
  // b'* the star stands outside the quotes and stays a wildcard.
  const Case cases[] = {
      {"rm star*", "star*", "star*"},
      {"rm 'star*'", "star*", "star\\*"},
      {"rm \"file[1]\"", "file[1]", "file\\[1\\]"},
      {"rm file\\?", "file?", "file\\?"},
      {"rm 'a b'*", "a b*", "a b*"},
      {"rm 'a\\b'", "a\\b", "a\\\\b"},
      {"rm a\\\\b", "a\\b", "a\\\\b"},
      {"rm \"x\\\\*\"", "x\\*", "x\\\\\\*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandLine parsed;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(c.line, &parsed, &error)) << error;
    EXPECT_EQ(parsed.words, (std::vector<std::string>{"rm", c.word}));
    // The command name is in both lists, so a word and its pattern share an index.
    EXPECT_EQ(parsed.patterns, (std::vector<std::string>{"rm", c.pattern}));
  }
}

TEST(CommandLine, SplitsCommandsAtSemicolonsOutsideQuotes) {
  // Splitting only cuts: leading blanks, quotes and backslashes stay in the pieces for
  // ParseCommandLine to interpret.
  EXPECT_EQ(SplitCommands("ls; get 'a;b' \"c;d\"; rm e\\;f"),
            (std::vector<std::string>{"ls", " get 'a;b' \"c;d\"", " rm e\\;f"}));
  // The pieces parse back to the words that were quoted.
  CommandLine parsed;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(SplitCommands("rm e\\;f")[0], &parsed, &error));
  EXPECT_EQ(parsed.words, (std::vector<std::string>{"rm", "e;f"}));
}

TEST(CommandLine, TakesFlagsUpToTheFirstOperandOrDoubleDash) {
  std::vector<std::string> args = {"-a", "-rt", "remote", "-p"};
  std::string flags, error;
  ASSERT_TRUE(TakeFlags(&args, "aprt", &flags, &error));
  // Letters are collected in the order given, without dashes, and their arguments leave args; "-p"
  // stays because it follows the operand "remote".
  EXPECT_EQ(flags, "art");
  EXPECT_EQ(args, (std::vector<std::string>{"remote", "-p"}));

  args = {"-a", "--", "-file"};
  flags.clear();
  ASSERT_TRUE(TakeFlags(&args, "a", &flags, &error));
  // The "--" is consumed too, and "-file" after it is an operand despite its dash.
  EXPECT_EQ(args, (std::vector<std::string>{"-file"}));

  args = {"-x", "f"};
  EXPECT_FALSE(TakeFlags(&args, "a", &flags, &error));
  EXPECT_EQ(error, "unknown option -x");
}

// The program's argument: the host ends at the first colon outside brackets, and the user at
// the last '@' before it.
TEST(CommandLine, SplitsTheDestinationIntoHostAndPath) {
  struct Case {
    const char* arg;
    const char* host;
    const char* path;
    // Tells "host" from "host:", which both have an empty path.
    bool has_path;
  };
  const Case cases[] = {
      {"host", "host", "", false},
      {"host:", "host", "", true},
      {"user@host:dir/", "user@host", "dir/", true},
      {"host:/a:b@c", "host", "/a:b@c", true},
      {"[::1]:file", "::1", "file", true},
      {"me@[fe80::1%eth0]", "me@fe80::1%eth0", "", false},
      {"a@b@host:x", "a@b@host", "x", true},
      // sftp's addresses: the path after the host's slash, from the login directory.
      {"sftp://host", "host", "", false},
      {"sftp://me;fingerprint=x@host/dir%20a/", "me@host", "dir a/", true},
      {"sftp://host//etc/passwd", "host", "/etc/passwd", true},
      {"sftp://m%40e@[::1]/f", "m@e@::1", "f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const Destination d = SplitDestination(c.arg);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.has_path, c.has_path);
    EXPECT_TRUE(d.ok);
  }
  EXPECT_EQ(SplitDestination("sftp://host:2222/x").port, 2222u);
  EXPECT_EQ(SplitDestination("sftp://[::1]:2222").host, "::1");
  // Rejected are an empty host or user, ports outside 1 to 65535 or not numeric, malformed
  // escapes, an unclosed bracket, and an encoded NUL, which would end a C string early.
  for (const char* bad : {"sftp://", "sftp://@host", "sftp://host:0", "sftp://host:70000",
                          "sftp://host:x/", "sftp://host/%zz", "sftp://[::1",
                          "sftp://a%00b@host/f", "sftp://host/f%00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitDestination(bad).ok);
  }
}

}  // namespace
}  // namespace sftpx
