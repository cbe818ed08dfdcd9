/*
 * Turns the argument list into a CliOptions and builds the help from the same option table.
 * parseCommandLine looks each name up in kOptions, and the type found there decides whether a
 * value may come from the next argument and how it is converted. The first failure ends the parse
 * and is returned as an Error in place of the options. optionHelp copies the table for display,
 * and optionUsage lays that copy out as text. The table is constant, so the calls need no order.
 */
#include "cmd/vtl/cli.hpp"

#include <climits>
#include <cstdio>
#include <string_view>

namespace vtl::app {

using base::Error;
using base::Result;

const Error ErrHelp = Error::sentinel("help requested");

namespace {

enum class Type { text, integer, boolean };

// A new boolean option also needs a branch in setBool. Text and integer values are stored by type
// alone, in dataDir and port, so a second option of either type needs a choice by name in
// parseCommandLine.
struct OptionDef {
  const char* name;
  Type type;
  const char* help;
};

// Sorted by name: the usage text lists them in this order.
constexpr OptionDef kOptions[] = {
    {"data-dir", Type::text, "folder for settings and state (default: per-user folder)"},
    {"minimized", Type::boolean, "start without opening the main window"},
    {"no-ui", Type::boolean, "never open a window"},
    {"port", Type::integer, "local port for the user interface (default: first free of 28640-28644)"},
    {"print-url", Type::boolean, "print the address of a window instead of opening it"},
    {"quit", Type::boolean, "ask the running VTL to exit"},
    {"version", Type::boolean, "print the version and exit"},
};

const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// A value in double quotes with special characters escaped, for messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken for
  // control characters. Byte 27 becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The comma expressions set out and then return true. Only these spellings count: "yes" returns
// false and leaves out unchanged.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

// Integer with an optional sign and base prefix (0x, 0o, 0b, or a leading 0
// for octal). Empty result text on success, else the reason.
std::string parseInt(std::string_view s, int& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. "0x1F" gives 31 and "010" gives 8, while "0x" leaves no digits and
  // is a parse error.
  if (digits.size() > 1 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') base = 16, digits.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, digits.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, digits.remove_prefix(2);
    else base = 8, digits.remove_prefix(1);
  }
  if (digits.empty()) return "parse error";
  long long v = 0;
  bool overflow = false;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return "parse error";
    // Letters run past any base used here, so this rejects "0xg" (16 in base 16) as well as "08"
    // (8 in base 8).
    if (d >= base) return "parse error";
    // Tested before multiplying, so v never passes LLONG_MAX. The loop goes on after an overflow
    // so that a bad character further on is still reported as a parse error.
    if (v > (LLONG_MAX - d) / base) overflow = true;
    else v = v * base + d;
  }
  if (neg) v = -v;
  if (overflow || v > INT_MAX || v < INT_MIN) return "value out of range";
  out = static_cast<int>(v);
  return "";
}

void setBool(CliOptions& o, std::string_view name, bool v) {
  if (name == "no-ui") o.noUI = v;
  else if (name == "minimized") o.minimized = v;
  else if (name == "quit") o.quit = v;
  else if (name == "version") o.version = v;
  else if (name == "print-url") o.printURL = v;
}

}  // namespace

Result<CliOptions> parseCommandLine(const std::vector<std::string>& argv) {
  CliOptions opts;
  size_t i = 0;
  while (i < argv.size()) {
    const std::string& arg = argv[i];
    // Breaking here leaves i on this argument, so it becomes the first of args.
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--": end of options, dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::make("bad flag syntax: " + arg);
    // Moves on before the value is looked for, so argv[i] below is the argument after the option.
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=", so "-data-dir=a=b" keeps "a=b". "-port=" has a value, an empty one,
    // and fails in parseInt instead of taking the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionDef* def = findOption(name);
    if (!def) {
      if (name == "help" || name == "h") return ErrHelp;
      return Error::make("flag provided but not defined: -" + std::string(name));
    }

    // A boolean never takes the next argument: in "-quit false" the word "false" is positional and
    // ends the options.
    if (def->type == Type::boolean) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return Error::make("invalid boolean value " + quoted(value) + " for -" + std::string(name) + ": parse error");
      setBool(opts, name, v);
      continue;
    }

    // The next argument is taken even when it starts with a dash: "-port -1" reads -1, which the
    // range check then rejects.
    if (!hasValue && i < argv.size()) {
      value = argv[i++];
      hasValue = true;
    }
    if (!hasValue) return Error::make("flag needs an argument: -" + std::string(name));
    if (def->type == Type::text) {
      opts.dataDir = std::string(value);
    } else {
      std::string why = parseInt(value, opts.port);
      // A port the system would cut down to 16 bits is no port; 0 is the
      // option's default (the first free of the default ports).
      if (why.empty() && (opts.port < 0 || opts.port > 65535)) why = "not a port between 1 and 65535";
      if (!why.empty())
        return Error::make("invalid value " + quoted(value) + " for flag -" + std::string(name) + ": " + why);
    }
  }
  // i is at the first positional argument, just past "--", or at the end, which leaves args empty.
  opts.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return opts;
}

std::vector<OptionHelp> optionHelp() {
  std::vector<OptionHelp> out;
  for (const auto& o : kOptions)
    out.push_back({o.name, o.type == Type::text ? "string" : o.type == Type::integer ? "int" : "", o.help});
  return out;
}

std::string optionUsage() {
  std::string out;
  for (const auto& o : optionHelp()) {
    out += "  -" + o.name;
    if (!o.value.empty()) out += " " + o.value;
    out += "\n    \t" + o.help + "\n";
  }
  return out;
}

}  // namespace vtl::app
