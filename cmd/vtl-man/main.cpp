// Writes the manual page of vtl (roff, section 1) to standard output. The
// options and their texts come from the same table as the program's own
// usage text, so the page cannot drift from the command line.
//
//   vtl-man VERSION DATE    (DATE as the page's footer shows it, YYYY-MM-DD)
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/vtl/cli.hpp"

namespace {

// Text for a roff line: backslashes and dashes escaped, and a line that
// would begin with a control character made plain.
std::string roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

void line(std::string_view s) { std::printf("%s\n", std::string(s).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vtl-man VERSION DATE\n");
    return 2;
  }
  const std::string version = argv[1];
  const std::string date = argv[2];

  std::printf(".TH VTL 1 \"%s\" \"Vantrel %s\" \"User Commands\"\n", date.c_str(), roff(version).c_str());
  line(".SH NAME");
  line("vtl \\- download manager with many connections per file");
  line(".SH SYNOPSIS");
  line(".B vtl");
  line("[\\fIoptions\\fR] [\\fIaddress\\fR ...]");
  line(".SH DESCRIPTION");
  line(".B vtl");
  line(roff("runs in the background, one copy per user and data folder, and keeps a list of downloads that "
            "survives restarts. It fetches files over HTTP(S) and FTP with several connections per file, "
            "resumes after a pause, a failure or a restart, and fetches HLS streams and videos from video "
            "sites (with yt-dlp and ffmpeg when they are installed)."));
  line(".PP");
  line(roff("Its interface is a web page served on 127.0.0.1, on the first free port of 28640 to 28644, "
            "opened as an app window of a Chromium-family browser or in the default browser. A browser "
            "extension, written into the data folder, hands downloads from the browser to it."));
  line(".PP");
  line(roff("Each argument may hold an address; the first http, https or ftp address of each is offered for "
            "adding. When a copy already runs for the data folder, the addresses (or the request to show "
            "its window) are handed to that copy and the new process exits."));
  line(".SH OPTIONS");
  line(roff("An option may be written with one or two leading dashes; a value follows \"=\" or, for options "
            "that are not switches, may be the next argument."));
  for (const auto& o : vtl::app::optionHelp()) {
    line(".TP");
    std::string head = "\\fB\\-" + roff(o.name) + "\\fR";
    if (!o.value.empty()) head += " \\fI" + roff(o.value) + "\\fR";
    line(head);
    line(roff(o.help));
  }
  line(".SH ENVIRONMENT");
  line(".TP");
  line(".B VTL_DATA_DIR");
  line(roff("the data folder, when the data-dir option is not given."));
  line(".TP");
  line(".B VTL_PICKER_CMD");
  line(roff("a command that asks the user for a folder: it gets the starting folder as its argument and "
            "prints the chosen one."));
  line(".SH FILES");
  line(".TP");
  line(".I ~/.config/Vantrel");
  line(roff("the default data folder: settings (config.json), the download list (state.json), the log "
            "(vtl.log) and the browser extension (extension)."));
  line(".TP");
  line(".I /usr/lib/systemd/user/vtl.service");
  line(roff("a user service that runs vtl without windows: systemctl --user enable --now vtl.service"));
  line(".SH EXIT STATUS");
  line(roff("0 after a normal end, 1 when the start or a hand-over to the running copy failed, 2 when the "
            "command line is not valid."));
  line(".SH SEE ALSO");
  line(".BR yt\\-dlp (1),");
  line(".BR ffmpeg (1)");
  return 0;
}
