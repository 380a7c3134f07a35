/*
 * Checks flags::FlagSet, which parses command-line arguments into variables the caller owns and
 * renders a usage text. Options are declared first with a target, a default and a help line; parse
 * then writes the targets and returns an outcome, while parseOrReport also prints to a file
 * descriptor and gives an exit status. ServiceOptions supplies the same three options to most of
 * the tests. It is built anew for each run because parsed values stay in the targets.
 */
#include "flags/flag_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = flags::ParseOutcome::Kind;

// The service's own options, declared out of name order so usage() must sort.
struct ServiceOptions {
  std::string config;
  std::string log;
  bool version = false;
  flags::FlagSet set{"./nats-api"};

  // The set keeps the addresses of the fields above and parse writes through them, so an object
  // must stay where it was built. A copied set would still write to the original's fields.
  ServiceOptions() {
    set.boolOption("version", &version, false, "Prints version");
    set.stringOption("log", &log, "INFO", "The log level");
    set.stringOption("config", &config, "", "Path to config file");
  }
};

// Help lines start with four blanks and a tab. Defaults that are empty or false are left out,
// which is why only -log shows one.
const char kServiceUsage[] =
    "Usage of ./nats-api:\n"
    "  -config string\n"
    "    \tPath to config file\n"
    "  -log string\n"
    "    \tThe log level (default \"INFO\")\n"
    "  -version\n"
    "    \tPrints version\n";

// The last three members are the state after parsing and are compared for every kind, including
// help and error. Untouched options therefore appear with their defaults: "", "INFO" and false.
struct ParseCase {
  std::vector<std::string> args;
  Kind kind;
  std::string message;  // for Kind::error
  std::string config;
  std::string log;
  bool version;
};

TEST(FlagSet, ParsesOptionSyntax) {
  // One dash and two mean the same, and messages name the option with one, so "--config" is
  // reported as -config. Bad syntax is the exception and repeats the argument as given. Help is
  // recognised without being declared, and its value is ignored, so "--h=no" still asks for help.
  // In the row with a tab and byte 0xff the input holds the real bytes, while the raw literal
  // expects them written out as escapes.
  const std::vector<ParseCase> cases = {
      {{}, Kind::run, "", "", "INFO", false},
      {{"-version"}, Kind::run, "", "", "INFO", true},
      {{"--version"}, Kind::run, "", "", "INFO", true},
      // A boolean never takes the next argument; "false" ends the options.
      {{"-version", "false"}, Kind::run, "", "", "INFO", true},
      {{"-version=false"}, Kind::run, "", "", "INFO", false},
      {{"-version=T"}, Kind::run, "", "", "INFO", true},
      {{"-version=True", "-version=0"}, Kind::run, "", "", "INFO", false},
      {{"-version=FALSE", "--version=1"}, Kind::run, "", "", "INFO", true},
      {{"-log=debug"}, Kind::run, "", "", "debug", false},
      {{"-log", "debug"}, Kind::run, "", "", "debug", false},
      {{"--log", "debug", "--config=/etc/a.conf"}, Kind::run, "", "/etc/a.conf", "debug", false},
      {{"-log=a=b"}, Kind::run, "", "", "a=b", false},
      {{"-log="}, Kind::run, "", "", "", false},
      {{"-config", "x", "-config="}, Kind::run, "", "", "INFO", false},
      {{"-log", "a", "-log", "b"}, Kind::run, "", "", "b", false},
      // A text option takes the next argument whatever it looks like.
      {{"-log", "-version"}, Kind::run, "", "", "-version", false},
      {{"-config", "--"}, Kind::run, "", "--", "INFO", false},
      // Parsing stops at the first non-option, "-" or "--"; the rest is never looked at.
      {{"-log", "debug", "extra", "-x"}, Kind::run, "", "", "debug", false},
      {{"-", "-version"}, Kind::run, "", "", "INFO", false},
      {{"--", "-version"}, Kind::run, "", "", "INFO", false},
      {{"-log", "trace", "--", "-x"}, Kind::run, "", "", "trace", false},
      {{"-h"}, Kind::help, "", "", "INFO", false},
      {{"-help"}, Kind::help, "", "", "INFO", false},
      {{"--help"}, Kind::help, "", "", "INFO", false},
      {{"-help=1"}, Kind::help, "", "", "INFO", false},
      {{"--h=no"}, Kind::help, "", "", "INFO", false},
      {{"-log"}, Kind::error, "flag needs an argument: -log", "", "INFO", false},
      {{"-version", "--config"}, Kind::error, "flag needs an argument: -config", "", "INFO", true},
      {{"-x"}, Kind::error, "flag provided but not defined: -x", "", "INFO", false},
      {{"-x=1"}, Kind::error, "flag provided but not defined: -x", "", "INFO", false},
      {{"--x"}, Kind::error, "flag provided but not defined: -x", "", "INFO", false},
      {{"-Version"}, Kind::error, "flag provided but not defined: -Version", "", "INFO", false},
      {{"-HELP"}, Kind::error, "flag provided but not defined: -HELP", "", "INFO", false},
      {{"-version=yes"}, Kind::error, R"(invalid boolean value "yes" for -version: parse error)", "", "INFO", false},
      {{"-version="}, Kind::error, R"(invalid boolean value "" for -version: parse error)", "", "INFO", false},
      {{"-version=a\tb\xff"}, Kind::error, R"(invalid boolean value "a\tb\xff" for -version: parse error)", "", "INFO",
       false},
      {{"---log"}, Kind::error, "bad flag syntax: ---log", "", "INFO", false},
      {{"-=x"}, Kind::error, "bad flag syntax: -=x", "", "INFO", false},
      {{"--=x"}, Kind::error, "bad flag syntax: --=x", "", "INFO", false},
      // The first problem wins; what was parsed before it stays set.
      {{"-log", "debug", "-x", "-config", "c"}, Kind::error, "flag provided but not defined: -x", "", "debug", false},
      {{"-x", "-log"}, Kind::error, "flag provided but not defined: -x", "", "INFO", false},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets show where each argument begins and ends: "-log" and "debug" give [-log][debug],
    // unlike a single "-log debug".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE("args: " + joined);
    ServiceOptions options;
    const flags::ParseOutcome outcome = options.set.parse(c.args);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(options.config, c.config);
    EXPECT_EQ(options.log, c.log);
    EXPECT_EQ(options.version, c.version);
  }
}

TEST(FlagSet, RendersServiceUsageByteForByte) {
  ServiceOptions options;
  EXPECT_EQ(options.set.usage(), kServiceUsage);
}

TEST(FlagSet, UsageQuotesDefaultsAndIndentsHelpLines) {
  std::string text;
  // Both variables start as the opposite of their declared default, so the checks below can pass
  // only if declaring the option assigns it.
  bool on = false;
  bool off = true;
  flags::FlagSet set("prog");
  set.stringOption("s", &text, "a\"b\n", "first line\nsecond line");
  set.boolOption("on", &on, true, "starts true");
  set.boolOption("off", &off, false, "starts false");
  EXPECT_EQ(text, "a\"b\n");  // targets take their defaults when declared
  EXPECT_TRUE(on);
  EXPECT_FALSE(off);
  // Options come out by name: off, on, s. A default goes after the last help line, and its quotes
  // and newlines are escaped so it stays on that line: a, a quote, b and a newline print as
  // "a\"b\n".
  EXPECT_EQ(set.usage(),
            "Usage of prog:\n"
            "  -off\n"
            "    \tstarts false\n"
            "  -on\n"
            "    \tstarts true (default \"true\")\n"
            "  -s string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"a\\\"b\\n\")\n");
}

// Returns what parseOrReport writes for the given arguments and stores its exit status in status.
// A fresh ServiceOptions keeps one call from affecting the next.
std::string runAndCapture(const std::vector<std::string>& args, std::optional<int>& status) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ServiceOptions options;
  // Nothing reads the pipe until this returns, so the output must fit in the pipe's buffer; a
  // message and the usage text are far below it. The write end is closed before the read loop,
  // because read reports the end of the data only when no writer is left.
  status = options.set.parseOrReport(args, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(FlagSet, ParseOrReportWritesWhatTheCallerPrints) {
  std::optional<int> status;
  // An error prints its message, a newline and the usage, and gives status 2. Requested help
  // prints the usage alone and gives 0.
  EXPECT_EQ(runAndCapture({"-log"}, status), std::string("flag needs an argument: -log\n") + kServiceUsage);
  EXPECT_EQ(status, 2);

  EXPECT_EQ(runAndCapture({"--help"}, status), kServiceUsage);
  EXPECT_EQ(status, 0);

  // No status means that parsing succeeded and the program should go on. The leftover "extra" is
  // not an error, and nothing is printed.
  EXPECT_EQ(runAndCapture({"-log", "debug", "extra"}, status), "");
  EXPECT_EQ(status, std::nullopt);
}

}  // namespace
