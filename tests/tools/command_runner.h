// Runs a program as a child process for the command tests: its arguments,
// its exit status, everything it wrote to stdout and stderr, and a time
// limit after which it is killed (so a hanging program fails the test
// instead of stalling it).
#ifndef VELMORA_TESTS_TOOLS_COMMAND_RUNNER_H_
#define VELMORA_TESTS_TOOLS_COMMAND_RUNNER_H_

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::testing {

struct CommandResult {
  int exit_status = -1;  // -1 when killed by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Whether process `pid` has a handler of its own for `signal_number`, from
// the caught-signals mask in /proc/PID/status.
inline bool CatchesSignal(pid_t pid, int signal_number) {
  std::FILE* status =
      std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return false;
  char line[256];
  unsigned long long caught = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "SigCgt: %llx", &caught) == 1) break;
  }
  std::fclose(status);
  return (caught >> (signal_number - 1) & 1) != 0;
}

// How long RunProgram waits past `interrupt_after` for the child's handler.
constexpr double kLongestStart = 20;

// With `interrupt_after` > 0, the child gets one `signal_number` (SIGINT by
// default) that many seconds after its start, or later once it catches that
// signal (its handler is installed: a slow start, under the sanitizers say,
// must not meet the default action), but at most 20 s later.
inline CommandResult RunProgram(const std::string& program,
                                const std::vector<std::string>& arguments,
                                double seconds = 120,
                                double interrupt_after = 0,
                                int signal_number = SIGINT) {
  CommandResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  const auto start = std::chrono::steady_clock::now();
  const auto after = [&](double s) {
    return start + std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::duration<double>(s));
  };
  const auto deadline = after(seconds);
  bool interrupted = interrupt_after <= 0;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    int wait_ms = static_cast<int>(left.count());
    if (!interrupted) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
          after(interrupt_after) - std::chrono::steady_clock::now());
      if (until.count() <= 0) {
        if (CatchesSignal(child, signal_number) ||
            std::chrono::steady_clock::now() >=
                after(interrupt_after + kLongestStart)) {
          kill(child, signal_number);
          interrupted = true;
        } else {
          wait_ms = std::min(wait_ms, 20);
        }
      } else {
        wait_ms = std::min(wait_ms, static_cast<int>(until.count()));
      }
    }
    if (poll(fds, 2, wait_ms) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_TOOLS_COMMAND_RUNNER_H_
