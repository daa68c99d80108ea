// `vek-sim serve`: one poll loop owns the machine, the listening socket,
// every connection and the command stream. Requests of one connection are
// served one at a time, in order; a read that finds no record waits in the
// loop, not in a thread, so the machine is only ever touched from here.
#include "vek/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vek/client/protocol.h"
#include "vek/client/sim.h"
#include "vek/host/pacing.h"
#include "vek/sim/machine_options.h"
#include "vek/sim/scenario.h"

namespace vek::server {

namespace {

constexpr int32_t kStatusPending = 0x103;
constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008u);
constexpr int32_t kStatusRevisionMismatch = static_cast<int32_t>(0xC0000059u);
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022u);
constexpr const char16_t* kDevicePath = u"\\\\.\\Vek0";
constexpr size_t kMaxCommandLine = 65536;
// The longest the loop waits for its file descriptors when nothing is due:
// the wait ends at once for a client, a command or a signal (the wake-up
// pipe), this only bounds a wait for something that gave no sign.
constexpr int kLongestPollMs = 100;

std::runtime_error sysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A request of a client that waits for the machine: a read (or a control
// request that pended) not completed yet.
struct Wait {
  host::RequestId id = 0;
  uint16_t type = 0;
  uint64_t deadline = 0;  // virtual ns
  host::CompletionQueue done;  // where a control request that pended reports
};

struct Connection {
  unsigned number = 0;  // for the messages on standard error
  int fd = -1;
  wire::Decoder in;
  std::vector<uint8_t> out;
  host::Handle handle = 0;                  // nonzero while it holds the device
  // Where the read left parked by an earlier wait reports, until it has.
  std::optional<host::CompletionQueue> parkedRead;
  std::optional<host::Completion> readDone;  // the parked read, completed
  std::optional<Wait> wait;
  bool dead = false;
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::ostream& out;
  std::ostream& err;
  // The server's machine, and the console that acts on it for the command
  // stream (declared after it, so gone before it).
  std::unique_ptr<sim::Machine> ownMachine;
  std::unique_ptr<console::Console> console;
  std::string path;
  int listenFd = -1;
  ino_t socketInode = 0;
  int wake[2] = {-1, -1};
  std::list<Connection> connections;
  unsigned connectionsSeen = 0;
  std::atomic<bool> stopRequested{false};
  bool finished = false;  // run() has returned; guarded by postMutex
  bool malformed = false;

  std::mutex postMutex;
  std::deque<std::pair<std::function<void(sim::Machine&)>, std::promise<void>>> posted;

  host::Pacer pacer;

  Impl(const ServerOptions& o, std::ostream& os, std::ostream& es)
      : options(o), out(os), err(es), pacer(o.pace) {
    // The loop paces the machine itself, in short steps between which it
    // serves: a machine paced inside would wait there, deaf to the sockets.
    options.console.machine.platform.pace = 0;
    options.console.leaveCompletions = true;
    path = options.socketPath.empty() ? wire::defaultSocketPath() : options.socketPath;
    if (!host::paceInRange(options.pace)) throw std::runtime_error("--pace: 0, or from 0.001 to 1000000");
    // `times` on the command stream shows host processor time per routine,
    // as the console's own machine does: kept from the start.
    sim::MachineOptions machineOptions = options.console.machine;
    machineOptions.platform.hostTimes = true;
    ownMachine = std::make_unique<sim::Machine>(machineOptions);
    console = std::make_unique<console::Console>(*ownMachine, options.console, out);
    // At rest, as a track with no train: a bare board reads every input
    // asserted, which an application would take for a train at its open.
    sim::scenario::releaseInputs(machine().board());
    host::NtStatus st = 0;
    try {
      st = machine().start();
    } catch (const host::VerifierViolation& e) {
      throw std::runtime_error(std::string("the machine stopped: verifier: ") + e.what() + "\nvek-sim serve: " +
                               seedsAndReplay());
    }
    if (st < 0) {
      std::ostringstream s;
      s << "the machine did not start: status 0x" << std::hex << uint32_t(st);
      throw std::runtime_error(s.str());
    }
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw sysError("pipe");
    try {
      listen();
    } catch (...) {
      // No destructor runs for a constructor that throws.
      if (listenFd >= 0) ::close(listenFd);
      if (socketInode != 0) unlink(path.c_str());
      for (int fd : wake) ::close(fd);
      throw;
    }
  }

  ~Impl() {
    for (auto& c : connections) drop(c);
    connections.clear();
    if (listenFd >= 0) {
      ::close(listenFd);
      // Remove the socket only if it is still the one this server made.
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socketInode) unlink(path.c_str());
    }
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  sim::Machine& machine() { return *ownMachine; }
  host::Platform& platform() { return machine().platform(); }
  bool paced() const { return options.pace > 0; }

  // "seed=S interleave=I; replay: vek-sim serve --seed S ...": the line a
  // verifier report ends with (the server's pace among the options).
  std::string seedsAndReplay() {
    sim::MachineOptions m = machine().options();
    m.platform.pace = options.pace;
    return sim::seedsText(m) + "; replay: vek-sim serve " + sim::machineOptionsArgs(m);
  }

  // --- the socket -----------------------------------------------------------

  void listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
      throw std::runtime_error("socket path '" + path + "' is empty or longer than " +
                               std::to_string(sizeof addr.sun_path - 1) + " bytes");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    prepareFolder();
    removeStaleSocket(addr);
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) throw sysError("socket");
    // Bound with no access for anyone else, then opened up to the mode asked
    // for: there is no moment at which the socket is wider than that.
    mode_t old = umask(0177);
    int rc = bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0) throw sysError("bind " + path);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) throw sysError("stat " + path);
    socketInode = st.st_ino;
    if (chmod(path.c_str(), options.socketMode & 0777) != 0) throw sysError("chmod " + path);
    if (::listen(listenFd, 8) != 0) throw sysError("listen " + path);
  }

  // The per-user default folder under /tmp is made here, 0700; any folder
  // the socket goes into must keep it to this user, as the clients check.
  void prepareFolder() {
    const std::string folder = wire::socketFolder(path);
    const bool own = wire::inPrivateFolder(path);
    if (own && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw sysError("mkdir " + folder);
    if (std::string why = wire::checkSocketFolder(path, geteuid(), own); !why.empty())
      throw std::runtime_error("refusing " + path + ": " + why);
  }

  // A socket file left by a server that is gone is removed; one that
  // answers, another user's, or anything that is not a socket, is left alone.
  void removeStaleSocket(const sockaddr_un& addr) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) throw sysError("socket");
    int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    std::string other = rc == 0 ? wire::checkPeer(probe, path, geteuid()) : "";
    ::close(probe);
    if (rc == 0 && !other.empty()) throw std::runtime_error("refusing " + path + ": " + other);
    if (rc == 0) throw std::runtime_error("another server is listening on " + path);
    if (st.st_uid != geteuid())
      throw std::runtime_error("refusing " + path + ": a socket left there by uid " + std::to_string(st.st_uid) +
                               ", not by this user (uid " + std::to_string(geteuid()) + "); not removed");
    if (unlink(path.c_str()) != 0) throw sysError("unlink " + path);
  }

  void accept() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (connections.size() >= options.maxConnections) {
        err << "vek-sim serve: a connection beyond " << options.maxConnections << " refused\n";
        ::close(fd);
        continue;
      }
      Connection c;
      c.number = ++connectionsSeen;
      c.fd = fd;
      connections.push_back(std::move(c));
    }
  }

  // The client is gone: its handle closes, which cancels its parked read.
  void drop(Connection& c) {
    if (c.fd >= 0)
      err << "vek-sim serve: client " << c.number << " gone" << (c.handle != 0 ? ", its handle closed" : "") << "\n";
    if (c.handle != 0) {
      try {
        platform().close(c.handle);
      } catch (const std::exception& e) {
        err << "vek-sim serve: closing a client's handle: " << e.what() << "\n";
      }
      c.handle = 0;
    }
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.dead = true;
  }

  void receive(Connection& c) {
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, size_t(n));
        if (c.in.buffered() > 2 * (wire::kMaxPayload + wire::kHeaderSize)) return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      drop(c);
      return;
    }
  }

  void flush(Connection& c) {
    while (!c.out.empty()) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(c.out.begin(), c.out.begin() + n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      drop(c);
      return;
    }
  }

  // --- requests --------------------------------------------------------------

  static void reply(Connection& c, uint16_t type, const std::vector<uint8_t>& payload) {
    auto bytes = wire::encode(static_cast<uint16_t>(type | wire::kReply), payload);
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  }

  static void replyStatus(Connection& c, uint16_t type, int32_t status) {
    std::vector<uint8_t> p;
    wire::putU32(p, uint32_t(status));
    reply(c, type, p);
  }

  static void replyCompletion(Connection& c, uint16_t type, const host::Completion& done, bool completed) {
    std::vector<uint8_t> p;
    wire::putU32(p, uint32_t(done.status));
    wire::putU32(p, uint32_t(done.information));
    if (type == wire::kRead) wire::putU32(p, completed ? 1 : 0);
    size_t n = std::min<size_t>(done.output.size(), done.information);
    p.insert(p.end(), done.output.begin(), done.output.begin() + n);
    reply(c, type, p);
  }

  uint64_t deadlineAfter(int32_t timeoutMs) const {
    uint64_t now = platform_now();
    if (timeoutMs >= 0) return now + uint64_t(timeoutMs) * 1'000'000;
    // Without limit: on the wall clock as long as it takes; unpaced, the
    // bound the in-process transport has too.
    return paced() ? UINT64_MAX : now + client::kForeverNs;
  }
  uint64_t platform_now() const { return ownMachine->platform().now(); }

  // False for a malformed request: the connection ends.
  bool serve(Connection& c, const wire::Frame& f) {
    std::span<const uint8_t> p(f.payload);
    switch (f.type) {
      case wire::kOpen: {
        if (p.size() < 8) return false;
        if (wire::getU32(p, 0) != wire::kVersion) return replyStatus(c, f.type, kStatusRevisionMismatch), true;
        uint32_t access = wire::getU32(p, 4);
        if (access > 3) return false;
        if (c.handle != 0) return replyStatus(c, f.type, kStatusAccessDenied), true;
        host::OpenResult r = platform().open(kDevicePath, static_cast<host::Access>(access));
        if (r.status >= 0) c.handle = r.handle;
        err << "vek-sim serve: client " << c.number << (r.status >= 0 ? " opened the device" : " was refused the device")
            << "\n";
        replyStatus(c, f.type, r.status);
        return true;
      }
      case wire::kClose: {
        if (c.handle == 0) return replyStatus(c, f.type, kStatusInvalidHandle), true;
        host::NtStatus st = platform().close(c.handle);
        c.handle = 0;
        c.parkedRead.reset();
        c.readDone.reset();
        replyStatus(c, f.type, st);
        return true;
      }
      case wire::kIoctl: {
        if (p.size() < 8) return false;
        uint32_t code = wire::getU32(p, 0);
        uint32_t outLength = wire::getU32(p, 4);
        if (outLength > wire::kMaxPayload - 8) return false;
        host::Completion none;
        if (c.handle == 0) {
          none.status = kStatusInvalidHandle;
          return replyCompletion(c, f.type, none, true), true;
        }
        host::CompletionQueue done;
        host::IoResult r = platform().deviceIoControl(c.handle, code, p.subspan(8), outLength, done.handler());
        if (!r.pending) return replyCompletion(c, f.type, r.completion, true), true;
        c.wait = Wait{r.id, f.type, deadlineAfter(-1), done};
        return true;
      }
      case wire::kRead: {
        if (p.size() < 8) return false;
        uint32_t length = wire::getU32(p, 0);
        int32_t timeoutMs = static_cast<int32_t>(wire::getU32(p, 4));
        if (length > wire::kMaxPayload - 12 || timeoutMs < -1) return false;
        host::Completion none;
        if (c.handle == 0) {
          none.status = kStatusInvalidHandle;
          return replyCompletion(c, f.type, none, true), true;
        }
        // A read that outlived an earlier wait is the one this request waits for.
        if (!c.parkedRead && !c.readDone) {
          host::CompletionQueue done;
          host::IoResult r = platform().read(c.handle, length, done.handler());
          if (!r.pending) return replyCompletion(c, f.type, r.completion, true), true;
          c.parkedRead = done;
        }
        c.wait = Wait{0, f.type, deadlineAfter(timeoutMs), {}};
        return true;
      }
      default:
        return false;
    }
  }

  // Each connection takes the completions of its own requests; those of
  // reads cancelled with a departed client's handle report to queues that
  // went with it.
  void collect() {
    for (auto& c : connections) {
      if (c.parkedRead && !c.parkedRead->empty()) {
        c.readDone = std::move(c.parkedRead->take().front());
        c.parkedRead.reset();
      }
      if (c.wait && c.wait->type == wire::kIoctl && !c.wait->done.empty()) {
        replyCompletion(c, wire::kIoctl, c.wait->done.take().front(), true);
        c.wait.reset();
      }
    }
  }

  // Answers the waits that are over: completed, or past their deadline.
  void settleWaits() {
    uint64_t now = platform_now();
    for (auto& c : connections) {
      if (!c.wait || c.dead) continue;
      if (c.wait->type == wire::kRead && c.readDone) {
        replyCompletion(c, wire::kRead, *c.readDone, true);
        c.readDone.reset();
        c.wait.reset();
      } else if (now >= c.wait->deadline) {
        // A control request held in its queue (the device sleeps) is
        // cancelled, not left to take effect after this answer.
        if (c.wait->type == wire::kIoctl && c.handle != 0 && platform().cancel(c.handle, c.wait->id)) {
          collect();  // its STATUS_CANCELLED answers the wait
          if (!c.wait) continue;
        }
        host::Completion pending;
        pending.status = kStatusPending;
        replyCompletion(c, c.wait->type, pending, false);
        c.wait.reset();
      }
    }
  }

  void serveRequests() {
    for (auto& c : connections) {
      while (!c.dead && !c.wait && c.out.empty()) {
        auto f = c.in.next();
        if (!f) {
          if (c.in.bad()) drop(c);
          break;
        }
        bool ok;
        try {
          ok = serve(c, *f);
        } catch (const host::VerifierViolation&) {
          throw;  // the machine stopped: the server ends
        } catch (const std::exception& e) {
          err << "vek-sim serve: " << e.what() << "\n";
          ok = false;
        }
        if (!ok) drop(c);
      }
    }
  }

  // --- commands ----------------------------------------------------------------

  std::string commandBuffer;
  bool commandsOpen = true;

  void readCommands(int fd) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      commandsOpen = false;
      if (!commandBuffer.empty()) command(commandBuffer);
      commandBuffer.clear();
      return;
    }
    commandBuffer.append(buf, size_t(n));
    size_t nl;
    while ((nl = commandBuffer.find('\n')) != std::string::npos) {
      std::string line = commandBuffer.substr(0, nl);
      commandBuffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      command(line);
    }
    if (commandBuffer.size() > kMaxCommandLine) {
      commandBuffer.clear();
      refuse("", "a command line longer than " + std::to_string(kMaxCommandLine) + " bytes was dropped");
    }
  }

  void refuse(const std::string& cmd, const std::string& why) {
    if (options.console.json) {
      nlohmann::json a;
      a["cmd"] = cmd;
      a["ok"] = false;
      a["error"] = why;
      out << a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
      out << (cmd.empty() ? std::string("serve") : cmd) << ": error: " << why << "\n";
    }
    out.flush();
  }

  // The console's language, less what belongs to the client: the
  // application's requests come from the connected client alone.
  void command(const std::string& line) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "quit" || cmd == "exit") {
      stopRequested = true;
      return;
    }
    if (cmd == "open" || cmd == "close" || cmd == "read" || cmd == "ioctl") {
      refuse(cmd, "the application side belongs to the server's clients");
      return;
    }
    if (cmd == "advance" && paced()) {
      refuse(cmd, "virtual time follows the wall clock (--pace)");
      return;
    }
    console->execute(line);
    malformed = console->exitStatus() != 0;
  }

  // --- the loop ----------------------------------------------------------------

  void runPosted() {
    char drain[64];
    while (::read(wake[0], drain, sizeof drain) > 0) {
    }
    for (;;) {
      std::pair<std::function<void(sim::Machine&)>, std::promise<void>> task;
      {
        std::lock_guard lock(postMutex);
        if (posted.empty()) return;
        task = std::move(posted.front());
        posted.pop_front();
      }
      try {
        task.first(machine());
        task.second.set_value();
      } catch (...) {
        task.second.set_exception(std::current_exception());
      }
    }
  }

  // A connection with a request already received and nothing in the way
  // of serving it: the loop must not sleep in poll, since no new bytes may
  // ever come to wake it (a client that sent two requests at once).
  bool anyServable() const {
    return std::any_of(connections.begin(), connections.end(), [](const Connection& c) {
      return !c.dead && !c.wait && c.out.empty() && c.in.ready();
    });
  }

  bool anyWaiting() const {
    return std::any_of(connections.begin(), connections.end(), [](const Connection& c) { return c.wait.has_value(); });
  }

  uint64_t wallNow() const {
    if (options.wallClock) return options.wallClock();
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  // Where time moves next: one slice on, never past the earliest deadline;
  // nullopt when it must not move (unpaced with nobody waiting, or a wait
  // that is over and is answered first).
  std::optional<uint64_t> nextStep() const {
    if (!paced() && !anyWaiting()) return std::nullopt;
    const uint64_t now = platform_now();
    uint64_t target = now + client::kWaitSliceNs;
    for (const auto& c : connections) {
      if (!c.wait) continue;
      if (c.wait->deadline <= now) return std::nullopt;
      target = std::min(target, c.wait->deadline);
    }
    return target;
  }

  // Moves virtual time one step: always when paced, once the wall clock
  // allows the step's end (every path through the machine is then paced,
  // a busy digitizer as much as an idle board); else only for a waiting
  // client.
  void runMachine() {
    std::optional<uint64_t> target = nextStep();
    if (!target) return;
    if (paced()) {
      pacer.start(wallNow(), platform_now());
      if (pacer.allowedAt(wallNow()) < *target) return;
    }
    platform().advance(*target - platform_now());
  }

  // How long the loop may wait for its file descriptors: not at all with
  // work at hand, until the wall clock allows the next step when paced,
  // without limit (but kLongestPollMs) when nothing can happen without them.
  int pollTimeoutMs() {
    if (anyServable()) return 0;
    std::optional<uint64_t> target = nextStep();
    if (!paced()) return target ? 0 : kLongestPollMs;
    if (!target) return 0;
    pacer.start(wallNow(), platform_now());
    const uint64_t due = pacer.wallAt(*target), wall = wallNow();
    if (due <= wall) return 0;
    const uint64_t ms = (due - wall + 999'999) / 1'000'000;
    return int(std::min<uint64_t>(ms, kLongestPollMs));
  }

  int run(int commandFd) {
    if (commandFd >= 0) setNonBlocking(commandFd);
    std::vector<pollfd> fds;
    while (!stopRequested) {
      fds.clear();
      fds.push_back({listenFd, POLLIN, 0});
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({commandsOpen ? commandFd : -1, POLLIN, 0});
      for (auto& c : connections) {
        short ev = 0;
        if (c.in.buffered() <= wire::kMaxPayload + wire::kHeaderSize) ev |= POLLIN;
        if (!c.out.empty()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
      }
      const int timeout = pollTimeoutMs();
      int n = options.poll ? options.poll(fds.data(), fds.size(), timeout) : ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) throw sysError("poll");
      if (n > 0) {
        if (fds[2].revents) readCommands(commandFd);
        if (fds[0].revents & POLLIN) accept();
        size_t i = 3;
        for (auto& c : connections) {
          if (i >= fds.size()) break;
          short re = fds[i++].revents;
          if (!c.dead && (re & (POLLIN | POLLHUP | POLLERR))) receive(c);
        }
      }
      try {
        serveRequests();
        // Posted tasks after the commands and requests that came with them:
        // a task posted after a command was written, or a request sent,
        // sees its effect.
        if (n > 0 && fds[1].revents) runPosted();
        runMachine();
        collect();
        settleWaits();
      } catch (const host::VerifierViolation& e) {
        err << "vek-sim serve: the machine stopped: verifier: " << e.what() << "\n"
            << "vek-sim serve: " << seedsAndReplay() << "\n";
        finish();
        return 3;
      }
      for (auto& c : connections)
        if (!c.dead) flush(c);
      connections.remove_if([](const Connection& c) { return c.dead; });
    }
    finish();
    return malformed ? 1 : 0;
  }

  // Tasks posted before the end still run, so that no poster waits forever.
  void finish() {
    {
      std::lock_guard lock(postMutex);
      finished = true;
    }
    runPosted();
  }
};

Server::Server(const ServerOptions& options, std::ostream& out, std::ostream& err)
    : impl_(std::make_unique<Impl>(options, out, err)) {}

Server::~Server() = default;

int Server::run(int commandFd) { return impl_->run(commandFd); }

void Server::stop() {
  impl_->stopRequested = true;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &b, 1);
}

bool Server::post(std::function<void(sim::Machine&)> fn) {
  std::future<void> done;
  {
    std::lock_guard lock(impl_->postMutex);
    if (impl_->finished) return false;
    std::promise<void> p;
    done = p.get_future();
    impl_->posted.emplace_back(std::move(fn), std::move(p));
  }
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &b, 1);
  done.get();
  return true;
}

const std::string& Server::socketPath() const { return impl_->path; }

}  // namespace vek::server
