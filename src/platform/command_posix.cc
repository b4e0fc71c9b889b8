/*
 * Runs a child through posix_spawnp with its standard input on a socket pair and its standard
 * output and error sharing one pipe. A single poll loop feeds input and drains output, so neither
 * side can block the other. Once the output pipe reports end of file, the child is reaped with
 * waitpid. A start failure, a wait failure or a non-zero exit comes back as a CommandError holding
 * whatever output was collected. Fd closes its descriptor when it leaves scope, so every early
 * return releases what was opened.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/command.h"
#include "platform/spawn_attr_posix.h"

extern char** environ;

namespace tavrin::platform {
namespace {

// Close resets fd to -1, so an explicit Close followed by the destructor closes the descriptor
// only once.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Error Errno(std::string_view what, int err) { return Error(Format("%s: %s", what, std::strerror(err))); }

}  // namespace

Result<std::string> RunCommand(const std::string& prog, const std::vector<std::string>& args,
                               std::string_view input) {
  // The child's standard input is a socket so that a child that exits without reading it
  // makes our write fail instead of raising SIGPIPE in the daemon.
  int in_pair[2];
  // Close-on-exec keeps these descriptors out of the child; only the dup2 actions below place its
  // ends on descriptors 0, 1 and 2.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Fail(CommandError(prog, args, Errno("socketpair", errno), ""));
  }
  Fd in_parent{in_pair[0]}, in_child{in_pair[1]};
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(CommandError(prog, args, Errno("pipe", errno), ""));
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_child.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const CleanSignalsSpawnAttr attr;
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(CommandError(prog, args, Error(Format("exec: %q: %s", prog, std::strerror(rc))), ""));
  // The parent must drop its copies of the child's ends, or the output pipe would never report end
  // of file while the parent still holds a writer.
  in_child.Close();
  out_write.Close();

  std::string output;
  size_t written = 0;
  // With nothing to send, the child sees end of input at once and only output is polled.
  if (input.empty()) in_parent.Close();
  char buf[4096];
  while (out_read.fd >= 0) {
    // The input socket is watched only while input remains; once in_parent is closed, n drops to
    // 1.
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {in_parent.fd, POLLOUT, 0}};
    nfds_t n = in_parent.fd >= 0 ? 2 : 1;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 2 && fds[1].revents != 0) {
      // A partial send advances written and the rest goes on a later round; EINTR and EAGAIN
      // simply retry.
      ssize_t w = ::send(in_parent.fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<size_t>(w);
      // Any other send error stops feeding input, but output is still drained until end of file.
      if (w < 0 && errno != EINTR && errno != EAGAIN) in_parent.Close();
      if (written == input.size()) in_parent.Close();
    }
    if (fds[0].revents != 0) {
      ssize_t r = ::read(out_read.fd, buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        out_read.Close();
      }
    }
  }
  // Covers the loop ending on a poll error, so a child still reading its input gets end of file
  // before the wait.
  in_parent.Close();

  int status = 0;
  // Retries the wait while signals interrupt it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(CommandError(prog, args, Errno("wait", errno), output));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  // A child killed by a signal is reported by the signal's name; any other failure by its exit
  // status.
  Error cause = WIFSIGNALED(status) ? Error(Format("signal: %s", ::strsignal(WTERMSIG(status))))
                                    : Error(Format("exit status %d", WEXITSTATUS(status)));
  return Fail(CommandError(prog, args, cause, output));
}

}  // namespace tavrin::platform
