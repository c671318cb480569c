// SPDX-License-Identifier: MIT
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quarv_test {

bool run_result::exited() const { return WIFEXITED(status); }
int run_result::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
bool run_result::signaled() const { return WIFSIGNALED(status); }
int run_result::term_signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

// A child's output shown in a failure message must not read as the outer test's own verdict: CTest
// takes "[  SKIPPED ]" anywhere in a test's output for a skip, which would hide the failure.
std::string shown(std::string text) {
  std::string const verdict = "[  SKIPPED ]";
  for (std::size_t at = text.find(verdict); at != std::string::npos; at = text.find(verdict, at))
    text.replace(at, verdict.size(), "[  skipped ]");
  return text;
}

std::string run_result::describe() const {
  std::ostringstream s;
  if (exited())
    s << "exit code " << exit_code();
  else if (signaled())
    s << "killed by signal " << term_signal();
  else
    s << "wait status " << status;
  s << "\n--- stdout ---\n" << shown(out) << "\n--- stderr ---\n" << shown(err);
  if (!valgrind_log.empty()) s << "\n--- valgrind ---\n" << valgrind_log;
  return s.str();
}

std::vector<std::string> child_env(std::vector<std::string> env) {
  for (char const* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (char const* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::string fixture_path(std::string const& name) {
  return std::string(QUARV_FIXTURE_DIR) + "/" + name;
}

namespace {

void fail(char const* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> r;
  for (std::string& s : v) r.push_back(&s[0]);
  r.push_back(nullptr);
  return r;
}

// Reads both pipes until both are closed, so neither child stream can block on a full pipe. A
// child that still holds its pipes open after the time limit is killed.
void drain(pid_t pid, int timeout_seconds, int out_fd, int err_fd, std::string& out,
           std::string& err) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = err_fd >= 0 ? 2 : 1;
  char buf[4096];
  while (open > 0) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int const ready = poll(fds, err_fd >= 0 ? 2 : 1, left.count() > 0 ? int(left.count()) : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (ready == 0) {
      kill(pid, SIGKILL);  // hung: the wait status will say so
      for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t const n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The program that runs a fixture built for another machine (an emulator and its options,
// separated by spaces), or nothing when the fixtures run natively.
std::vector<std::string> launcher_argv() {
  std::vector<std::string> r;
  std::istringstream words(QUARV_FIXTURE_LAUNCHER);
  for (std::string w; words >> w;) r.push_back(w);
  return r;
}

// qemu-user announces a guest's death by a core-dumping signal with a line of its own on standard
// error ("qemu: uncaught target signal 11 (Segmentation fault) - core dumped"). That line is the
// emulator's, not the program's: drop it, so the streams are checked as on the real machine.
void drop_emulator_epitaph(std::string& stream) {
  std::string const prefix = "qemu: uncaught target signal ";
  std::size_t const at = stream.rfind(prefix);
  if (at == std::string::npos || (at != 0 && stream[at - 1] != '\n')) return;
  std::size_t const end = stream.find('\n', at);
  if (end != stream.size() - 1) return;
  stream.erase(at);
}

// The number of errors memcheck counted, from the summary it writes as the child ends; -1 when the
// log has none (valgrind did not get to the end). Read from the log rather than from the exit
// status: --error-exitcode does not apply to a child that dies of a signal.
long memcheck_errors(std::string const& log) {
  std::string const key = "ERROR SUMMARY: ";
  std::string::size_type const at = log.rfind(key);
  if (at == std::string::npos) return -1;
  return std::strtol(log.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

run_result run_fixture(std::string const& name, run_options const& options) {
  std::vector<std::string> argv;
  std::string log_path;
  bool const valgrind = options.under_valgrind && std::getenv("QUARV_VALGRIND") != nullptr;
  if (valgrind) {
    if (*QUARV_VALGRIND_PROGRAM == '\0')
      throw std::runtime_error(
          "QUARV_VALGRIND is set, but valgrind was not found when this build was configured "
          "(Debian: valgrind)");
    char tmpl[] = "/tmp/quarv-valgrind-XXXXXX";
    int const fd = mkstemp(tmpl);
    if (fd < 0) fail("mkstemp");
    close(fd);
    log_path = tmpl;
    argv = {QUARV_VALGRIND_PROGRAM,       "--error-exitcode=99",
            "--leak-check=full",          "--errors-for-leak-kinds=definite",
            "--show-leak-kinds=definite", "--suppressions=" QUARV_VALGRIND_SUPPRESSIONS,
            "--log-file=" + log_path};
  }
  std::vector<std::string> const launcher = launcher_argv();
  argv.insert(argv.end(), launcher.begin(), launcher.end());
  argv.push_back(fixture_path(name));
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = options.env;
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);

  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe2");
  if (!options.merge_streams && pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2");

  pid_t const pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    rlimit const no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : options.blocked) sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    int const null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(options.merge_streams ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);

  run_result r;
  drain(pid, options.timeout_seconds, out_pipe[0], err_pipe[0], r.out, r.err);
  while (waitpid(pid, &r.status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (!launcher.empty() && r.signaled())
    drop_emulator_epitaph(options.merge_streams ? r.out : r.err);
  if (valgrind) {
    std::ifstream log(log_path);
    std::stringstream text;
    text << log.rdbuf();
    r.valgrind_log = text.str();
    std::remove(log_path.c_str());
    long const errors = memcheck_errors(r.valgrind_log);
    if (errors != 0) {
      std::string command = name;
      for (std::string const& a : options.args) command += " '" + a + "'";
      ADD_FAILURE() << "memcheck: " << (errors < 0 ? "no error summary" : "errors") << " in "
                    << command << "\n"
                    << r.valgrind_log;
    }
  }
  return r;
}

std::vector<run_result> run_fixtures(std::string const& name,
                                     std::vector<run_options> const& runs) {
  std::vector<run_result> results(runs.size());
  std::atomic<std::size_t> next(0);
  unsigned const cores = std::thread::hardware_concurrency();
  std::size_t const workers = std::min<std::size_t>(runs.size(), cores > 1 ? cores : 2);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < runs.size(); i = next++) {
        try {
          results[i] = run_fixture(name, runs[i]);
        } catch (std::exception const& e) {
          ADD_FAILURE() << name << ": " << e.what();
        }
      }
    });
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace quarv_test
