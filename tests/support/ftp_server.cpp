/*
 * Runs FTP servers for tests in two ways. One starts a Python script as a child process and learns
 * its port from the child's first output line. The other plays scripted replies over two
 * listeners, one for control connections and one for data connections. There the two sides meet
 * only through counters under mu_: RETR announces a transfer, a waiting data connection takes it,
 * sends the bytes and counts it as done, and the session then sends its completion reply.
 */
#include "support/ftp_server.hpp"

#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/tempdir.hpp"

namespace vtl::test {

using vtl::base::Error;

namespace {

// Serves Root on 127.0.0.1 with a free port, printed on the first output
// line; ends on its own when the test process goes away.
constexpr const char* kScript = R"PY(
import os, sys, threading, time, argparse
try:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer
except ImportError:
    sys.stderr.write("pyftpdlib is missing: install python3-pyftpdlib\n")
    sys.exit(3)

p = argparse.ArgumentParser()
p.add_argument("--root")
p.add_argument("--user")
p.add_argument("--password")
p.add_argument("--anonymous", action="store_true")
p.add_argument("--max-per-ip", type=int, default=0)
p.add_argument("--write-limit", type=int, default=0)
p.add_argument("--port", type=int, default=0)
a = p.parse_args()

auth = DummyAuthorizer()
auth.add_user(a.user, a.password, a.root, perm="elr")
if a.anonymous:
    auth.add_anonymous(a.root)

class Handler(FTPHandler):
    pass
Handler.authorizer = auth
Handler.auth_failed_timeout = 0.01
if a.write_limit > 0:
    class Slow(ThrottledDTPHandler):
        pass
    Slow.write_limit = a.write_limit
    Handler.dtp_handler = Slow

server = FTPServer(("127.0.0.1", a.port), Handler)
if a.max_per_ip > 0:
    server.max_cons_per_ip = a.max_per_ip
print(server.socket.getsockname()[1], flush=True)

parent = os.getppid()
def watch():
    while True:
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.5)
threading.Thread(target=watch, daemon=True).start()
server.serve_forever()
)PY";

std::string trimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// One command line (without CR LF); false when the client went away.
bool readCommand(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    // Reading one byte per call leaves whatever follows the line feed in the socket, so commands
    // sent in one burst are still read one by one.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    if (c == '\n') break;
    line += c;
    // An overlong line is treated like a closed connection, which bounds the memory a session can
    // use.
    if (line.size() > 4096) return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

std::string ftpTestPython() {
  const char* p = std::getenv("VTL_TEST_PYTHON");
  // A variable that is set but empty counts as unset.
  return p && *p ? p : "/usr/bin/python3";
}

Error PyFtpServer::start(const PyFtpOptions& o, const std::string& workDir) {
  std::string script = workDir + "/pyftpd.py";
  spit(script, kScript);
  std::vector<std::string> args{"-u", script, "--root", o.Root, "--user", o.User, "--password", o.Pass};
  if (o.Anonymous) args.push_back("--anonymous");
  if (o.MaxConsPerIP > 0) args.insert(args.end(), {"--max-per-ip", std::to_string(o.MaxConsPerIP)});
  if (o.WriteLimit > 0) args.insert(args.end(), {"--write-limit", std::to_string(o.WriteLimit)});
  if (o.Port > 0) args.insert(args.end(), {"--port", std::to_string(o.Port)});
  try {
    child_ = std::make_unique<Child>(ftpTestPython(), args, std::vector<std::string>{}, workDir);
  } catch (const std::exception& e) {
    return Error::make(e.what());
  }
  // Waiting for the child's exit as well makes a missing Python package fail at once rather than
  // after the full 20 seconds.
  bool up = eventually([&] { return !trimLine(child_->out()).empty() || !child_->running(); },
                       std::chrono::seconds(20));
  std::string first = trimLine(child_->out());
  if (!up || first.empty()) {
    // The child's error text must be taken before stop(), which drops the child and its output
    // with it.
    std::string why = child_->err();
    stop();
    return Error::make("the FTP test server did not start (needs python3-pyftpdlib for " + ftpTestPython() +
                       "): " + why);
  }
  port_ = std::atoi(first.c_str());
  return {};
}

std::string PyFtpServer::url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string PyFtpServer::log() const { return child_ ? child_->err() : std::string(); }

void PyFtpServer::stop() {
  // Makes repeated calls harmless, such as an explicit stop() followed by the destructor's.
  if (!child_) return;
  child_->signal(SIGTERM);
  // A result of -1 is taken to mean that the child is still running after five seconds; only then
  // is it killed.
  if (child_->wait(std::chrono::seconds(5)) == -1) child_->signal(SIGKILL);
  child_->wait(std::chrono::seconds(5));
  child_.reset();
}

// ---- the scripted server ----

Error FakeFtp::start(FakeFtpScript s) {
  // Set before either listener starts, because the connection handlers read script_ without taking
  // mu_.
  script_ = std::move(s);
  // The data listener comes first since sessions quote its port in their EPSV and PASV answers. If
  // it fails, no control connection is ever accepted.
  if (Error e = data_.start([this](int fd, int64_t) { dataConn(fd); })) return e;
  return ctl_.start([this](int fd, int64_t) { session(fd); });
}

std::string FakeFtp::url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> FakeFtp::commands() const {
  std::lock_guard lk(mu_);
  return cmds_;
}

int FakeFtp::dataConnections() const {
  std::lock_guard lk(mu_);
  return dataConns_;
}

void FakeFtp::stop() {
  ctl_.stop();
  data_.stop();
}

void FakeFtp::session(int fd) {
  // The predicate is never true, so no notification can satisfy this wait; the session keeps its
  // connection open and silent meanwhile.
  auto stall = [&] { ctl_.waitFor(std::chrono::milliseconds(-1), [] { return false; }); };
  // CONNECT is no command from the client here: it selects silence before the greeting.
  if (script_.StallAfter == "CONNECT") return stall();
  if (!sendAll(fd, script_.Greeting)) return;
  std::string line;
  while (readCommand(fd, line)) {
    // "REST 10" splits into "REST" and "10". Without a space find() gives npos, so the whole line
    // is the verb and arg stays empty. Verbs are compared as sent, so lower case ends in the 502
    // branch.
    std::string verb = line.substr(0, line.find(' '));
    std::string arg = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1) : "";
    {
      std::lock_guard lk(mu_);
      // Recorded before the stall check, so commands() also shows the verb that got no answer.
      cmds_.push_back(line);
    }
    if (verb == script_.StallAfter) return stall();
    std::string out;
    int dport = data_.port();
    if (verb == "USER") {
      out = script_.UserReply;
    } else if (verb == "PASS") {
      out = script_.PassReply;
    } else if (verb == "TYPE") {
      out = "200 binary\r\n";
    } else if (verb == "SIZE") {
      out = script_.SizeReply.empty() ? "213 " + std::to_string(script_.File.size()) + "\r\n" : script_.SizeReply;
    } else if (verb == "MDTM") {
      out = "213 20240229235958\r\n";
    } else if (verb == "FEAT") {
      out = script_.Feat;
    } else if (verb == "EPSV") {
      out = script_.EPSV ? "229 Entering Extended Passive Mode (|||" + std::to_string(dport) + "|)\r\n"
                         : "500 EPSV not understood\r\n";
    } else if (verb == "PASV") {
      // The port is sent as two numbers, high byte first: 50021 becomes 195,101, as 195 * 256 +
      // 101 = 50021.
      out = !script_.PasvOverride.empty()
                ? script_.PasvOverride
                : "227 Entering Passive Mode (" + script_.PasvHost + "," + std::to_string(dport / 256) + "," +
                      std::to_string(dport % 256) + ").\r\n";
    } else if (verb == "REST") {
      if (script_.RestOK) {
        std::lock_guard lk(mu_);
        // Kept until a data connection takes it for its transfer. The offset belongs to the whole
        // server, not to this session.
        offset_ = std::atoll(arg.c_str());
        out = "350 restarting at " + arg + "\r\n";
      } else {
        out = "502 REST not implemented\r\n";
      }
    } else if (verb == "RETR") {
      {
        // The path after RETR is ignored; each one gets script_.File. The client may already have
        // opened its data connection, which then sits in dataConn() waiting for this count, hence
        // the notification on data_ below.
        std::lock_guard lk(mu_);
        ++pendingRetr_;
      }
      data_.notifyAll();
      if (!sendAll(fd, "150 opening data connection\r\n")) return;
      // The completion reply follows the end of the data connection.
      int mine;
      {
        std::lock_guard lk(mu_);
        // A ticket over all sessions: the third RETR gets 3 and waits until three transfers have
        // ended.
        mine = ++retrs_;
      }
      // mu_ is taken inside the predicate and not held around the wait, otherwise dataConn() could
      // not raise transfers_. When the 30 seconds run out, the completion reply is sent all the
      // same.
      ctl_.waitFor(std::chrono::seconds(30), [&] {
        std::lock_guard lk(mu_);
        return transfers_ >= mine;
      });
      out = script_.CompleteReply;
    } else if (verb == "QUIT") {
      // Sent here because returning skips the common send at the end of the loop.
      sendAll(fd, "221 bye\r\n");
      return;
    } else {
      out = "502 not implemented\r\n";
    }
    if (!sendAll(fd, out)) return;
  }
}

void FakeFtp::dataConn(int fd) {
  {
    std::lock_guard lk(mu_);
    ++dataConns_;
  }
  // Clients in passive mode connect before they send RETR, so the connection waits for one.
  // Without it, the connection ends with no bytes sent and transfers_ unchanged.
  bool go = data_.waitFor(std::chrono::seconds(20), [&] {
    std::lock_guard lk(mu_);
    return pendingRetr_ > 0;
  });
  if (!go) return;
  long long off;
  {
    std::lock_guard lk(mu_);
    --pendingRetr_;
    off = offset_;
    // An offset serves one transfer; a later RETR without its own REST starts at byte 0 again.
    offset_ = 0;
  }
  if (script_.StallData) {
    // transfers_ is not raised on this path, so the session that sent the 150 waits out its own
    // time limit.
    data_.waitFor(std::chrono::milliseconds(-1), [] { return false; });
    return;
  }
  // substr() would throw for an offset past the end. At or beyond the end nothing is sent, and the
  // transfer still counts as done.
  if (off < static_cast<long long>(script_.File.size())) {
    std::string rest = script_.File.substr(static_cast<size_t>(off));
    // The limit counts from the offset: with the default File, offset 30 leaves "uvwxyz", and
    // DataBytes 4 cuts that to "uvwx".
    if (script_.DataBytes >= 0 && rest.size() > static_cast<size_t>(script_.DataBytes))
      rest.resize(static_cast<size_t>(script_.DataBytes));
    sendAll(fd, rest);
  }
  ::shutdown(fd, SHUT_WR);  // the end of the file, before the completion reply
  {
    std::lock_guard lk(mu_);
    ++transfers_;
  }
  // The session waits on the control listener, so that one is notified, and only after transfers_
  // has changed.
  ctl_.notifyAll();
}

}  // namespace vtl::test
