/*
 * Parses command-line options written as -name value, -name=value or with two dashes, and writes
 * the results straight into variables the caller owns. Registering an option stores a pointer to
 * its variable and sets the default at once, so options are registered before parse() and the
 * variables must outlive it. parse() looks each name up in that list; parseOrReport() wraps it and
 * turns the outcome into an exit status, printing the usage text where needed.
 */
#include "flags/flag_set.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/quote.h"

namespace flags {
namespace {

std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

ParseOutcome failure(std::string message) { return {ParseOutcome::Kind::error, std::move(message)}; }

void writeAll(int fd, std::string_view text) {
  // A write may take only part of the text: if 10 of 25 bytes go out, the next round sends the
  // other 15.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

// The default is copied to the target before being moved into the option, which keeps it for
// usage().
void FlagSet::stringOption(std::string name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  options_.push_back(Option{std::move(name), std::move(help), false, target, nullptr, std::move(defaultValue), false});
}

void FlagSet::boolOption(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  options_.push_back(Option{std::move(name), std::move(help), true, nullptr, target, {}, defaultValue});
}

FlagSet::Option* FlagSet::find(std::string_view name) {
  for (auto& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Stops at the first argument that is not an option, leaving the rest unread. Options are applied
// as they are met: a repeated one keeps its last value, and those before an error stay set.
ParseOutcome FlagSet::parse(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--"
    }
    if (name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);

    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-a=b=c" gives name "a" and value "b=c", and "-a=" gives an
    // empty value, not a missing one.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Option* option = find(name);
    if (option == nullptr) {
      // Reached only when the name is not registered, so a program can define its own -h or -help.
      if (name == "h" || name == "help") return {ParseOutcome::Kind::help, {}};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (option->isBool) {
      // A bool never takes the next argument: "-v false" sets v to true, then parsing stops at
      // "false".
      if (!value) {
        *option->flag = true;
        continue;
      }
      auto parsed = parseBool(*value);
      if (!parsed) {
        return failure("invalid boolean value " + util::quote(*value) + " for -" + std::string(name) +
                       ": parse error");
      }
      *option->flag = *parsed;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      // Taken even if it starts with '-', so "-name -v" stores "-v".
      value = args[++i];
    }
    option->text->assign(*value);
  }
  return {};
}

std::string FlagSet::usage() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const auto& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + programName_ + ":\n";
  for (const Option* option : sorted) {
    out += "  -";
    out += option->name;
    if (!option->isBool) out += " string";
    out += "\n    \t";
    for (char c : option->help) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    if (option->isBool ? option->defaultBool : !option->defaultText.empty()) {
      out += " (default ";
      util::appendQuoted(out, option->isBool ? std::string_view("true") : std::string_view(option->defaultText));
      out += ")";
    }
    out += "\n";
  }
  return out;
}

// No value means carry on; otherwise the number is the exit status.
std::optional<int> FlagSet::parseOrReport(std::span<const std::string> args, int fd) {
  const ParseOutcome outcome = parse(args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::run:
      return std::nullopt;
    case ParseOutcome::Kind::help:
      writeAll(fd, usage());
      return 0;
    case ParseOutcome::Kind::error:
      writeAll(fd, outcome.message + "\n" + usage());
      return 2;
  }
  return 2;
}

}  // namespace flags
