// The command line of vtl.
//
// Options take one or two leading dashes; a value follows "=" or, for
// options that are not bool, may be the next argument; a bool option alone
// means true. Parsing stops at the first argument that is not an option
// ("-" alone counts as an argument, "--" ends the options and is dropped).
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.hpp"

namespace vtl::app {

struct CliOptions {
  std::string dataDir;  // "data-dir"
  int port = 0;         // "port"
  bool noUI = false;    // "no-ui"
  bool minimized = false;
  bool quit = false;
  bool version = false;
  bool printURL = false;          // "print-url"
  std::vector<std::string> args;  // positional arguments, in order
};

// "-h", "-help" (with one or two dashes) when no such option is defined.
extern const base::Error ErrHelp;

// argv without the program name. Errors read like
// "flag provided but not defined: -x" and are meant for "vtl: " + message.
base::Result<CliOptions> parseCommandLine(const std::vector<std::string>& argv);

// One option as the help shows it: its name, the kind of value it takes
// ("string", "int", or "" for a bool) and its help text.
struct OptionHelp {
  std::string name;
  std::string value;
  std::string help;
};
// Every option, sorted by name; the usage text and the manual page are both
// made from it.
std::vector<OptionHelp> optionHelp();

// The option list with help texts, one option per two lines, sorted by name.
std::string optionUsage();

}  // namespace vtl::app
