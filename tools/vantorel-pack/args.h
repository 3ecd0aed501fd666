// Command-line parsing for vantorel-pack: options with values, flags, positionals.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct ParsedArgs {
  std::map<std::string, std::vector<std::string>> values;  // option -> values in order
  std::set<std::string> flags;                              // flags given
  std::vector<std::string> positionals;
  std::vector<std::pair<std::string, std::string>> ordered;  // every valued option in order
  bool help = false;

  std::optional<std::string> One(const std::string& option) const;  // last value given
  const std::vector<std::string>& All(const std::string& option) const;
  bool Has(const std::string& option) const { return flags.count(option) > 0; }
};

// Options in `valued` take one value ("--x V" or "--x=V"); those in `flagOptions` take
// none. False with *error on an unknown option or a missing value.
bool ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
               const std::set<std::string>& flagOptions, ParsedArgs* parsed, std::string* error);
