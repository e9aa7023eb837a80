/*
 * Starts child programs with pipes on their standard streams, and either runs them to the end or
 * leaves them running for the caller. Both ways look the program up on PATH, open three pipes and
 * go through spawnWith. runProcess then feeds the input and drains the outputs in one poll loop,
 * and reaps the child under the same deadline. Child::spawn instead moves the parent's pipe ends
 * into a Child, whose wait closes the input, checks for the end and kills once the limit passes.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace lorvane {

namespace {

// Owns both ends; -1 marks an end that is closed or handed on, so early returns close exactly what
// is left.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Close-on-exec keeps the parent's ends out of started programs. A child that inherited the
  // write end of its own input would never see end of input. The dup2 copies on 0, 1 and 2 do not
  // carry the flag.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Skips inherited variables that `extra` replaces, so the child does not get two entries for
    // one name.
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::string signalText(int signal) {
  if (signal == SIGKILL) return "signal: killed";
  const char* name = ::sigdescr_np(signal);
  std::string s = name ? name : std::to_string(signal);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + s;
}

std::string statusText(int status) {
  if (WIFSIGNALED(status)) return signalText(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "exit status " + std::to_string(WEXITSTATUS(status));
  return "<nil>";
}

// Starts `program` with the pipes' ends as its standard streams (stderr onto stdout when
// `errFd` is the stdout end), in its own process group (so that a kill ends whatever it started
// too) with SIGPIPE at its default, optionally in `cwd`. Gives the process id, or the error text.
Result<pid_t> spawnWith(const std::string& program, const std::vector<std::string>& argv,
                        char* const* envp, int inFd, int outFd, int errFd, const char* cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's own process id, which is why callers can
  // kill the group with -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  // An ignored signal stays ignored across exec, and ignoreSigpipe has set that in this process;
  // the reset spares the child from inheriting it.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number, so the text comes from rc and not from errno.
  if (rc != 0) return fail("fork/exec " + program + ": " + std::strerror(rc));
  return pid;
}

void ignoreSigpipe() {
  // A child that stops reading its input must not end this process.
  static const bool ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
}

}  // namespace

std::string ProcessResult::failureText() const {
  if (!started) return startError;
  // Tested before the signal, because the kill at the output limit also sets `signaled`. `out` was
  // cut to the limit, so 256 << 20 bytes read as "256 MiB".
  if (outputTooLarge) return "standard output over " + std::to_string(out.size() >> 20) + " MiB";
  if (signaled) return signalText(signal);
  if (exitCode != 0) return "exit status " + std::to_string(exitCode);
  return "<nil>";
}

Result<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>& argv,
                                            const std::filesystem::path& cwd) {
  ignoreSigpipe();
  if (argv.empty()) return fail("no program given");
  std::string program = findOnPath(argv[0]);
  if (program.empty())
    return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return fail(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawnWith(program, argv, environ, in.fd[0], out.fd[1], err.fd[1], cwd.c_str());
  if (!pid) return std::unexpected(pid.error());
  std::unique_ptr<Child> c(new Child());
  c->pid_ = *pid;
  // Taking these ends out of the Pipes leaves only the child's ends for their destructors to
  // close. An open write end here would keep the output from ever reaching its end.
  c->in_ = std::exchange(in.fd[1], -1);
  c->out_ = std::exchange(out.fd[0], -1);
  c->err_ = std::exchange(err.fd[0], -1);
  return c;
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::string Child::wait(std::chrono::milliseconds limit) {
  if (pid_ < 0) return ended_;
  closeInput();
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) {
      status = 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught or ignored; it collects the status, so
      // no zombie is left.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Later calls return the stored text and cannot signal an id the system may have given to
  // another process.
  pid_ = -1;
  ended_ = statusText(status);
  return ended_;
}

Child::~Child() {
  // With a zero limit, a child that has already ended is just reaped and a running one is killed.
  wait(std::chrono::milliseconds(0));
  for (int f : {out_, err_})
    if (f >= 0) ::close(f);
}

std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p(path);
  size_t start = 0;
  // `<=` also visits the empty entry after a trailing colon: "/bin:" tries "/bin", then ".".
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    // Folders often carry the execute bit too, so access alone would accept one.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
      return candidate;
    start = end + 1;
  }
  return {};
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ignoreSigpipe();
  ProcessResult r;
  if (argv.empty()) {
    r.startError = "no program given";
    return r;
  }
  std::string program = findOnPath(argv[0]);
  if (program.empty()) {
    r.startError = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
    return r;
  }
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    r.startError = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  auto envStrings = buildEnv(options.env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto spawned = spawnWith(program, argv, envp.data(), in.fd[0], out.fd[1],
                           options.mergeOutput ? out.fd[1] : err.fd[1], nullptr);
  if (!spawned) {
    r.startError = spawned.error().message;
    return r;
  }
  pid_t pid = *spawned;
  r.started = true;
  // The parent must drop the child's ends: while it held a write end, reads would never report end
  // of file.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  std::string input = options.input.value_or("");
  size_t written = 0;
  // With nothing to send, the child sees end of input at once. Otherwise writes must not block, or
  // a child stuck on a full output pipe and this process could wait for each other forever.
  if (input.empty()) in.closeEnd(1);
  else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    // Closed pipes are left out of `fds`, so positions shift between rounds; -1 marks a pipe not
    // polled in this one.
    int iOut = -1, iErr = -1, iIn = -1;
    if (out.fd[0] >= 0) { fds[n] = {out.fd[0], POLLIN, 0}; iOut = n++; }
    if (err.fd[0] >= 0) { fds[n] = {err.fd[0], POLLIN, 0}; iErr = n++; }
    if (in.fd[1] >= 0) { fds[n] = {in.fd[1], POLLOUT, 0}; iIn = n++; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    // Waits at most a second per round, which also keeps a long timeout within int.
    int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Pipe& p, std::string& sink) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read too; only a read
      // of 0 bytes or a real error closes the end.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(p.fd[0], buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) p.closeEnd(0);
    };
    drain(iOut, out, r.out);
    drain(iErr, err, r.err);
    // Trimming starts above 16 KiB and keeps the last 8 KiB.
    if (r.err.size() > 2 * kErrorTail) {  // trimmed in steps, so each byte moves at most twice
      r.err.erase(0, r.err.size() - kErrorTail);
      r.errCut = true;
    }
    if (r.out.size() > options.outputLimit) {
      r.out.resize(options.outputLimit);
      r.outputTooLarge = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A pipe may take only part of the input; `written` remembers where the next round goes on.
      ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size() ||
          (fds[iIn].revents & (POLLERR | POLLHUP)))
        in.closeEnd(1);
    }
  }
  in.closeEnd(1);
  // A program can close its output and keep running: the limit holds until it has ended.
  int status = 0;
  for (;;) {
    // After a kill the wait may block; before one it must not, or the deadline could not be
    // checked.
    pid_t w = ::waitpid(pid, &status, r.timedOut || r.outputTooLarge ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w != 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The loop can leave between 8 and 16 KiB here, so the final cut is made now.
  if (r.err.size() > kErrorTail) {
    r.err.erase(0, r.err.size() - kErrorTail);
    r.errCut = true;
  }
  if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  }
  return r;
}

}  // namespace lorvane
