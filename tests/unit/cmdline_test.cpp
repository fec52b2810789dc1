/*
 * Table-driven tests of KUtils::CmdLine, which splits a command text into arguments with
 * shell-like quoting and escaping. A valid text must parse with no error into the listed
 * arguments. An invalid one must report the given message and leave no arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kutils.h"
#include "param_names.h"

namespace {

struct ValidCase {
    const char* text;
    std::vector<std::string> arguments;
};

void PrintTo(const ValidCase& c, std::ostream* os) {
    *os << paramLabel(c.text);
}

class CmdLineValid : public testing::TestWithParam<ValidCase> {};

TEST_P(CmdLineValid, SplitsLikeAShell) {
    const KUtils::CmdLine line(GetParam().text);
    // If parsing fails, the parser's error is printed alongside the failed assertion.
    EXPECT_TRUE(line.valid()) << line.error();
    EXPECT_EQ(line.error(), "");
    EXPECT_EQ(line.arguments(), GetParam().arguments);
}

// Single quotes keep everything literally, backslashes included. Inside double quotes a backslash
// escapes a quote, a backslash or a dollar sign, but stays in front of other characters such as x.
// A backslash-newline joins lines both outside and inside double quotes. Adjacent quoted and
// unquoted parts join into one argument, empty quotes give empty arguments, and > is an ordinary
// argument.
INSTANTIATE_TEST_SUITE_P(
    Table, CmdLineValid,
    testing::Values(ValidCase{"ls", {"ls"}}, ValidCase{"  ls   -l\t/tmp \n", {"ls", "-l", "/tmp"}},
                    ValidCase{"echo 'a b'  \"c d\"", {"echo", "a b", "c d"}},
                    ValidCase{"echo 'it\"s' \"it's\"", {"echo", "it\"s", "it's"}},
                    ValidCase{"echo '\\n stays'", {"echo", "\\n stays"}},
                    ValidCase{R"(echo "a \"q\" \\ \$HOME \x")", {"echo", R"(a "q" \ $HOME \x)"}},
                    ValidCase{R"(echo a\ b \'c\')", {"echo", "a b", "'c'"}},
                    ValidCase{"echo '' \"\" x", {"echo", "", "", "x"}},
                    ValidCase{"echo ab'cd'\"ef\"gh", {"echo", "abcdefgh"}},
                    ValidCase{"echo one\\\ntwo \"three\\\nfour\"", {"echo", "onetwo", "threefour"}},
                    ValidCase{"/usr/bin/php -r 'echo $x;' > out",
                              {"/usr/bin/php", "-r", "echo $x;", ">", "out"}}));

struct InvalidCase {
    const char* text;
    const char* error;
};

void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << paramLabel(c.text);
}

class CmdLineInvalid : public testing::TestWithParam<InvalidCase> {};

TEST_P(CmdLineInvalid, ReportsWhy) {
    const KUtils::CmdLine line(GetParam().text);
    EXPECT_FALSE(line.valid());
    EXPECT_EQ(line.error(), GetParam().error);
    EXPECT_TRUE(line.arguments().empty());
}

// An escaped closing double quote leaves the quote open. A double quote inside single quotes is
// literal. An empty first argument is refused even though its quotes balance.
INSTANTIATE_TEST_SUITE_P(
    Table, CmdLineInvalid,
    testing::Values(InvalidCase{"", "Empty command line"}, InvalidCase{" \t\n ", "Empty command line"},
                    InvalidCase{"echo 'abc", "Unbalanced single quote in the command line"},
                    InvalidCase{"echo \"abc", "Unbalanced double quote in the command line"},
                    InvalidCase{"echo \"abc\\\"", "Unbalanced double quote in the command line"},
                    InvalidCase{"echo '\"'\"", "Unbalanced double quote in the command line"},
                    InvalidCase{"echo abc\\", "Unfinished escape at the end of the command line"},
                    InvalidCase{"'' -x", "Empty command name in the command line"}));

}  // namespace
