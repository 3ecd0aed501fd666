// Command-line parsing for vantorel-pack.
#include "args.h"

// An option given several times yields its last value; an option never given yields nullopt.
std::optional<std::string> ParsedArgs::One(const std::string& option) const {
  auto it = values.find(option);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

const std::vector<std::string>& ParsedArgs::All(const std::string& option) const {
  // A static empty vector lets an option never given return a reference that stays valid.
  static const std::vector<std::string> none;
  auto it = values.find(option);
  return it == values.end() ? none : it->second;
}

bool ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
               const std::set<std::string>& flagOptions, ParsedArgs* parsed, std::string* error) {
  bool onlyPositionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Anything not starting with "--" is positional, including "-x" and a lone "-", and so is
    // every argument after a bare "--".
    if (onlyPositionals || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      parsed->positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositionals = true;
      continue;
    }
    // The help flag is recorded, but parsing continues, so a later unknown option still fails.
    if (arg == "--help") {
      parsed->help = true;
      continue;
    }
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    if (valued.count(name)) {
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value even if it starts with "--", so "--out --bits"
        // sets --out to "--bits".
        value = args[++i];
      } else {
        *error = "option " + name + " needs a value";
        return false;
      }
      parsed->values[name].push_back(value);
      // Values are also kept in command-line order across all options, for callers that must
      // interleave different options.
      parsed->ordered.emplace_back(name, std::move(value));
    } else if (flagOptions.count(name) && eq == std::string::npos) {
      parsed->flags.insert(name);
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  return true;
}
