#pragma once
// Command-line options: text and boolean options with defaults and help texts,
// parsed from the arguments after the program path.
//
// Syntax: "-name", "--name", "-name=value" or "--name=value". A text option
// takes the value after "=" or else the next argument, whatever it looks like;
// a boolean option is true without a value and never takes the next argument.
// The first argument that does not begin with '-', a lone "-", and "--" end
// the options; they and everything after them are ignored. "-h"/"-help" (any
// number of dashes, with or without a value) is a help request unless an
// option of that name is declared. An option given twice keeps its last value.
//
// One thread at a time. Targets are owned by the caller and must outlive the
// FlagSet; each is set to its default when declared.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

struct ParseOutcome {
  enum class Kind { run, help, error };
  Kind kind = Kind::run;
  std::string message;  // set for Kind::error, without a trailing line feed
};

class FlagSet {
 public:
  // programName is shown in the usage header ("Usage of <programName>:").
  explicit FlagSet(std::string programName);

  void stringOption(std::string name, std::string* target, std::string defaultValue, std::string help);
  void boolOption(std::string name, bool* target, bool defaultValue, std::string help);

  // Parses args (the program path excluded) into the targets. Stops at the
  // first error or help request; targets set before that keep their values.
  ParseOutcome parse(std::span<const std::string> args);

  // The usage block: header line, then per option in ascending byte order of
  // name "  -name[ string]\n    \t<help>[ (default \"...\")]\n".
  std::string usage() const;

  // parse() plus reporting: on an error writes message, "\n" and usage() to fd
  // and returns 2; on a help request writes usage() to fd and returns 0;
  // otherwise writes nothing and returns nullopt (carry on).
  std::optional<int> parseOrReport(std::span<const std::string> args, int fd = 2);

 private:
  struct Option {
    std::string name;
    std::string help;
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defaultText;
    bool defaultBool = false;
  };

  Option* find(std::string_view name);

  std::string programName_;
  std::vector<Option> options_;
};

}  // namespace flags
