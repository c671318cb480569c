// SPDX-License-Identifier: MIT
// A monitored test body in a process of its own. The test program (the parent) forks a child for
// the test; the child runs the body under the monitor and sends back, through a socket, what the
// framework must learn of it: its assertion results and other events (the adapters' own records),
// how each monitored call ended, and the text of any stream the framework had redirected. The
// child's standard output and error go to pipes that the parent copies to its own. The parent
// reports it all as the framework's own results; whatever the child breaks (its heap, a lock, a
// thread it leaves running) ends with it. Used by the framework adapters only.
#ifndef QUARV_TEST_DETAIL_TEST_PROCESS_HPP
#define QUARV_TEST_DETAIL_TEST_PROCESS_HPP

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>

#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/monitored_test.hpp>
#include <quarv/test/signal_record.hpp>

namespace quarv {
namespace monitored_test {
namespace detail {

// What a record from the child carries. Each record is its length (4 bytes, not counting
// themselves), its kind (1 byte) and its fields: integers as 8 bytes, strings as a 4-byte length
// and the bytes. Both ends are the same program on the same machine: native byte order.
enum record_kind {
  record_text = 1,   // bytes for one of the program's streams: stream id, text
  record_event = 2,  // the framework's own (an assertion result, a section...): the adapter's
  record_call = 3,   // a monitored call begins: its limit in ns (0: none)
  record_ended = 4,  // a monitored call ended: how (call_end), then what
  record_fatal = 5   // the child ends on what it cannot go on from (the framework's fatal path, a
                     // feature isolation cannot run): why
};

enum stream_id { stream_cout = 1, stream_cerr = 2, stream_clog = 3, stream_report = 4 };

// How a monitored call in the child ended.
enum call_end_how {
  call_returned = 0,  // the body returned
  call_kept = 1,      // it threw what the framework must see: the adapter's kind, then text
  call_report = 2     // the monitor reported: code, message, from a signal, the signal's record
};

class wire_out {
 public:
  explicit wire_out(int kind) : m_data(4, '\0') { m_data.push_back(static_cast<char>(kind)); }

  wire_out& i(long long v) {
    m_data.append(reinterpret_cast<char const*>(&v), sizeof v);
    return *this;
  }
  wire_out& s(char const* p, std::size_t n) {
    std::uint32_t const len = static_cast<std::uint32_t>(n);
    m_data.append(reinterpret_cast<char const*>(&len), sizeof len);
    m_data.append(p, n);
    return *this;
  }
  wire_out& s(std::string const& text) { return s(text.data(), text.size()); }
  wire_out& s(char const* text) { return text ? s(text, std::strlen(text)) : s("", 0); }

  std::string const& done() {
    std::uint32_t const len = static_cast<std::uint32_t>(m_data.size() - 4);
    std::memcpy(&m_data[0], &len, sizeof len);
    return m_data;
  }

 private:
  std::string m_data;
};

// Reads the fields of one record; a record cut short reads as zeros and empty strings.
class wire_in {
 public:
  explicit wire_in(std::string const& record)
      : m_p(record.data() + 4), m_end(record.data() + record.size()) {
    m_kind = m_p < m_end ? static_cast<unsigned char>(*m_p++) : 0;
  }

  int kind() const { return m_kind; }
  long long i() {
    long long v = 0;
    if (m_end - m_p >= static_cast<long>(sizeof v)) std::memcpy(&v, m_p, sizeof v);
    m_p = m_end - m_p >= static_cast<long>(sizeof v) ? m_p + sizeof v : m_end;
    return v;
  }
  std::string s() {
    std::uint32_t len = 0;
    if (m_end - m_p < static_cast<long>(sizeof len)) {
      m_p = m_end;
      return std::string();
    }
    std::memcpy(&len, m_p, sizeof len);
    m_p += sizeof len;
    if (static_cast<std::size_t>(m_end - m_p) < len) len = static_cast<std::uint32_t>(m_end - m_p);
    std::string text(m_p, len);
    m_p += len;
    return text;
  }

 private:
  char const* m_p;
  char const* m_end;
  int m_kind;
};

inline long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Writes all of it, through EINTR; false when the other end is gone.
inline bool write_all(int fd, char const* p, std::size_t n, bool socket) {
  while (n > 0) {
    ssize_t const w = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

//===------------------------------------------------------------------------------------------===//
// The child's side
//===------------------------------------------------------------------------------------------===//

// The child's end of the socket. Set only in a test's process, which is then the only thread that
// forked; other threads the body starts send through the same lock.
struct child_link_state {
  int channel;
  bool acks;  // wait after each event until the parent has reported it (keeps the console order)
  pthread_mutex_t lock;
};

inline child_link_state*& child_link() {
  static child_link_state* link = nullptr;
  return link;
}

inline bool in_test_process() { return child_link() != nullptr; }

// Everything the child wrote before the record reaches the descriptors before it.
inline void flush_child_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// Sends one record to the parent; an event waits, with acks, until the parent has reported it.
// A parent that is gone leaves nothing to report to: the child ends.
inline void send_record(std::string const& record, bool event) {
  child_link_state* const link = child_link();
  if (link == nullptr) return;
  if (event && link->acks) flush_child_streams();
  pthread_mutex_lock(&link->lock);
  bool ok = write_all(link->channel, record.data(), record.size(), true);
  if (ok && event && link->acks) {
    char ack = 0;
    ssize_t r;
    while ((r = recv(link->channel, &ack, 1, 0)) < 0 && errno == EINTR) {
    }
    ok = r == 1;
  }
  pthread_mutex_unlock(&link->lock);
  if (!ok) _exit(1);
}

// The monitor's report of a call, sent without touching the heap: after a fault the allocator's
// lock may be held for good. With wait false the link's lock is only tried (false when it is held).
// Async-signal-safe apart from the lock.
inline bool send_report_unallocated(long long code, char const* what, std::size_t size,
                                    signal_record const* where, bool wait) {
  child_link_state* const link = child_link();
  if (link == nullptr) return false;
  unsigned char buffer[4 + 1 + 8 + 8 + 4 + 512 + 8 + 4 + sizeof(signal_record)];
  std::size_t n = 4;
  buffer[n++] = record_ended;
  long long const how = call_report;
  std::memcpy(buffer + n, &how, 8);
  n += 8;
  std::memcpy(buffer + n, &code, 8);
  n += 8;
  std::uint32_t len = static_cast<std::uint32_t>(size < 512 ? size : 512);
  std::memcpy(buffer + n, &len, 4);
  n += 4;
  std::memcpy(buffer + n, what, len);
  n += len;
  long long const has = where != nullptr;
  std::memcpy(buffer + n, &has, 8);
  n += 8;
  len = where != nullptr ? static_cast<std::uint32_t>(sizeof(signal_record)) : 0;
  std::memcpy(buffer + n, &len, 4);
  n += 4;
  if (where != nullptr) std::memcpy(buffer + n, where, sizeof(signal_record));
  n += len;
  std::uint32_t const total = static_cast<std::uint32_t>(n - 4);
  std::memcpy(buffer, &total, 4);
  if (wait)
    pthread_mutex_lock(&link->lock);
  else if (pthread_mutex_trylock(&link->lock) != 0)
    return false;
  bool const ok = write_all(link->channel, reinterpret_cast<char const*>(buffer), n, true);
  pthread_mutex_unlock(&link->lock);
  if (!ok) _exit(1);
  return true;
}

inline void send_report_unallocated(execution_exception const& e, signal_record const* where) {
  send_report_unallocated(e.code(), e.what().begin(), e.what().size(), where, true);
}

// Where the monitor must end a test's process (its heap found corrupt, a call stuck in the C
// library), the parent gets the report as from any other failed call, and the child ends as after
// one. The streams are unbuffered, so nothing is left to flush. Async-signal-safe; when another
// thread of the test holds the link, the monitor's own lines say it instead.
inline void end_in_test_process(int code, char const* what, std::size_t size,
                                signal_record const* where) {
  if (send_report_unallocated(code, what, size, where, false)) _exit(0);
}

// Unbuffered: every write goes straight to a descriptor (the child's standard output or error),
// so that nothing written is still in a buffer when the child dies.
class fd_streambuf : public std::streambuf {
 public:
  explicit fd_streambuf(int fd) : m_fd(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char const ch = traits_type::to_char_type(c);
    write_all(m_fd, &ch, 1, false);
    return c;
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    write_all(m_fd, s, static_cast<std::size_t>(n), false);
    return n;
  }

 private:
  int m_fd;
};

// Unbuffered: every write is a text record for one of the parent's streams.
class record_streambuf : public std::streambuf {
 public:
  explicit record_streambuf(int stream) : m_stream(stream) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char const ch = traits_type::to_char_type(c);
    send_record(wire_out(record_text).i(m_stream).s(&ch, 1).done(), false);
    return c;
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    send_record(wire_out(record_text).i(m_stream).s(s, static_cast<std::size_t>(n)).done(), false);
    return n;
  }

 private:
  int m_stream;
};

// A stream of the child writes where the same stream of the parent would: to the console when it
// has its standard buffer, through a text record when the framework had redirected it.
inline void point_stream(std::ostream& os, std::streambuf* standard, int fd, int stream) {
  if (os.rdbuf() == standard)
    os.rdbuf(new fd_streambuf(fd));
  else
    os.rdbuf(new record_streambuf(stream));
}

// The child right after fork: output to the pipes, unbuffered; the standard streams pointed as
// above; the link to the parent. The objects made here live until the child ends.
inline void become_test_process(int channel, int out, int err, bool acks) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (out != STDOUT_FILENO && out != STDERR_FILENO) close(out);
  if (err != STDOUT_FILENO && err != STDERR_FILENO) close(err);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  child_link_state* const link = new child_link_state;
  link->channel = channel;
  link->acks = acks;
  pthread_mutex_init(&link->lock, nullptr);
  child_link() = link;
  ::quarv::detail::set_process_end_hook(&end_in_test_process);
  standard_buffers const& standard = standard_stream_buffers();
  point_stream(std::cout, standard.out, STDOUT_FILENO, stream_cout);
  point_stream(std::cerr, standard.err, STDERR_FILENO, stream_cerr);
  point_stream(std::clog, standard.log, STDERR_FILENO, stream_clog);
}

// The framework's report stream, when it is neither std::cout nor std::cerr (a report file):
// its text goes to the parent's copy of it.
inline void point_report_stream(std::ostream& os) {
  if (&os == &std::cout || &os == &std::cerr || &os == &std::clog) return;
  standard_buffers const& standard = standard_stream_buffers();
  if (os.rdbuf() == standard.out)
    os.rdbuf(new fd_streambuf(STDOUT_FILENO));
  else if (os.rdbuf() == standard.err || os.rdbuf() == standard.log)
    os.rdbuf(new fd_streambuf(STDERR_FILENO));
  else
    os.rdbuf(new record_streambuf(stream_report));
}

// Ends the child: nothing of the program's own runs (no destructors, no exit handlers), and
// nothing is left in a buffer.
[[noreturn]] inline void end_test_process(int status) {
  flush_child_streams();
  _exit(status);
}

// How a monitored call in the child ended, for the child to decide what runs next.
enum child_call_result {
  child_returned,  // the body returned
  child_kept,      // it threw what the framework must see
  child_reported   // the monitor reported an exception
};

// Nothing to send before a call's end.
struct nothing_before_end {
  void operator()() const {}
};

// Runs one monitored call in the child and sends how it ended. After a trapped signal or a time
// limit the child ends at once, nothing more of the program runs in it (its heap or a lock may be
// lost), and the report is not even released: ending the handler that caught it would free it.
// Describe(kept, kind, text) names an exception the framework must see, for the parent to throw
// its like. before_end() sends, before the end of a call that failed, what the framework kept of
// the frames the failure unwound (nothing, if the unwinding did not run them: the heap may be
// locked then).
template <typename Guard, typename Body, typename Describe, typename BeforeEnd>
int call_in_test_process(Body& body, std::chrono::nanoseconds limit, Describe describe,
                         BeforeEnd before_end) {
  send_record(wire_out(record_call).i(limit.count()).done(), false);
  std::exception_ptr kept;
  try {
    ::quarv::detail::forked_child_untrapped const untrapped(true);
    execution_monitor monitor;
    guarded_call<Guard, Body> const call = {&body, &kept};
    monitor.execute(call, true, limit);
  } catch (execution_exception const& e) {
    signal_record const* const where = last_signal_record();
    before_end();
    send_report_unallocated(e, where);
    if (where != nullptr) end_test_process(0);
    return child_reported;
  }
  if (kept) {
    long long kind = 0;
    std::string text;
    describe(kept, kind, text);
    before_end();
    send_record(wire_out(record_ended).i(call_kept).i(kind).s(text).done(), false);
    return child_kept;
  }
  send_record(wire_out(record_ended).i(call_returned).done(), false);
  return child_returned;
}

template <typename Guard, typename Body, typename Describe>
int call_in_test_process(Body& body, std::chrono::nanoseconds limit, Describe describe) {
  return call_in_test_process<Guard>(body, limit, describe, nothing_before_end());
}

//===------------------------------------------------------------------------------------------===//
// The parent's side
//===------------------------------------------------------------------------------------------===//

// How a monitored call in the child ended, as the parent read it.
struct call_end {
  int how;                // call_end_how
  failure report;         // when call_report
  long long kept_kind;    // when call_kept: the adapter's
  std::string kept_text;  // when call_kept
};

inline call_end read_call_end(wire_in& in) {
  call_end end;
  end.how = static_cast<int>(in.i());
  end.report.code = execution_exception::no_error;
  end.report.from_signal = false;
  std::memset(&end.report.where, 0, sizeof end.report.where);
  end.kept_kind = 0;
  if (end.how == call_report) {
    end.report.code = static_cast<execution_exception::error_code>(in.i());
    end.report.what = in.s();
    end.report.from_signal = in.i() != 0;
    std::string const where = in.s();
    if (where.size() == sizeof(signal_record))
      std::memcpy(&end.report.where, where.data(), sizeof(signal_record));
  } else if (end.how == call_kept) {
    end.kept_kind = in.i();
    end.kept_text = in.s();
  }
  return end;
}

// A stream buffer that drops everything.
class null_streambuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(char const*, std::streamsize n) override { return n; }
};

// While it lives, the standard streams and the framework's report stream write nowhere: the
// parent brings the framework's state up to what the child's reporters already printed.
class silenced_streams {
 public:
  explicit silenced_streams(std::ostream* report) : m_report(report) {
    m_out = std::cout.rdbuf(&m_null);
    m_err = std::cerr.rdbuf(&m_null);
    m_log = std::clog.rdbuf(&m_null);
    if (m_report == &std::cout || m_report == &std::cerr || m_report == &std::clog)
      m_report = nullptr;
    if (m_report != nullptr) m_rep = m_report->rdbuf(&m_null);
  }
  ~silenced_streams() {
    if (m_report != nullptr) m_report->rdbuf(m_rep);
    std::clog.rdbuf(m_log);
    std::cerr.rdbuf(m_err);
    std::cout.rdbuf(m_out);
  }

 private:
  silenced_streams(silenced_streams const&);
  silenced_streams& operator=(silenced_streams const&);

  null_streambuf m_null;
  std::ostream* m_report;
  std::streambuf* m_out;
  std::streambuf* m_err;
  std::streambuf* m_log;
  std::streambuf* m_rep = nullptr;
};

// Seconds as a short text: "2 s", "0.5 s".
inline std::string seconds_text(std::chrono::nanoseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(limit.count()) / 1e9);
  std::string s(text);
  while (!s.empty() && s[s.size() - 1] == '0') s.erase(s.size() - 1);
  if (!s.empty() && s[s.size() - 1] == '.') s.erase(s.size() - 1);
  return s + " s";
}

// One test's child process, seen from the parent.
class test_process {
 public:
  // With acks, the child waits after each event until the parent has reported it.
  explicit test_process(bool acks) : m_acks(acks) {}
  ~test_process() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      int status;
      while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    close_fd(m_channel);
    close_fd(m_out);
    close_fd(m_err);
  }

  // Where the framework's report stream text goes; null for std::cout.
  void set_report_stream(std::ostream* os) { m_report = os; }

  // Forks. Returns true in the child, which is then set up to run the body; false in the
  // parent, where started() says whether there is a child at all.
  bool start() {
    int channel[2];
    int out[2];
    int err[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) return false;
    if (pipe(out) != 0) {
      close(channel[0]);
      close(channel[1]);
      return false;
    }
    if (pipe(err) != 0) {
      close(channel[0]);
      close(channel[1]);
      close(out[0]);
      close(out[1]);
      return false;
    }
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    if (m_report != nullptr) m_report->flush();
    std::fflush(nullptr);
    pid_t const pid = fork();
    if (pid == 0) {
      close(channel[0]);
      close(out[0]);
      close(err[0]);
      become_test_process(channel[1], out[1], err[1], m_acks);
      return true;
    }
    close(channel[1]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
      close(channel[0]);
      close(out[0]);
      close(err[0]);
      m_start_error = errno;
      return false;
    }
    m_pid = pid;
    m_channel = channel[0];
    m_out = out[0];
    m_err = err[0];
    fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    fcntl(m_err, F_SETFL, fcntl(m_err, F_GETFL) | O_NONBLOCK);
    return false;
  }

  bool started() const { return m_pid > 0; }
  bool running() const { return m_pid > 0 && !m_ended; }

  // The next record from the child (not a text record: those are copied to their streams on the
  // way), copying its output meanwhile; false once the child has ended and every record is read.
  bool next(std::string& record) {
    for (;;) {
      while (take_record(record)) {
        wire_in in(record);
        if (in.kind() != record_text) {
          drain_output();
          return true;
        }
        int const stream = static_cast<int>(in.i());
        std::string const text = in.s();
        copy_text(stream, text);
      }
      if (m_ended) return false;
      if (m_channel < 0) {
        finish();
        continue;
      }
      wait_once();
    }
  }

  // The parent has reported the last event: the child may go on.
  void ack() {
    if (!m_acks || m_channel < 0) return;
    char const byte = 1;
    write_all(m_channel, &byte, 1, true);
  }

  // A monitored call began in the child with this limit: past it (as the monitor enforces it) and
  // a grace, the child is killed. A limit of 0 sets no deadline.
  void call_began(std::chrono::nanoseconds limit) {
    m_in_call = true;
    m_limit = limit;
    m_deadline = limit.count() > 0 ? monotonic_ns() + enforced(limit).count() + grace_ns : 0;
  }
  void call_ended() {
    m_in_call = false;
    m_deadline = 0;
  }

  // The child ended between calls, as it does when it has run all it had to (or nothing more may
  // run in it): nothing to report. Its exit status is its own then: what runs it (a memory
  // checker, for one) may end it with another than 0 and reports why itself.
  bool ended_between_calls() const {
    return m_ended && !m_in_call && !m_killed && WIFEXITED(m_status);
  }

  // For a child that ended (or could not start) before the call it was running reported: what
  // the test saw of it.
  failure failure_for_end(std::string const& fatal) const {
    failure f;
    f.from_signal = false;
    std::memset(&f.where, 0, sizeof f.where);
    if (m_pid <= 0) {
      f.code = execution_exception::system_error;
      f.what =
          std::string("the test's process could not be started: ") + std::strerror(m_start_error);
      return f;
    }
    if (m_killed) {
      f.code = execution_exception::timeout_error;
      f.what = "the test's process did not end at its time limit of " + seconds_text(m_limit) +
               " and was killed";
      return f;
    }
    if (!fatal.empty()) {
      f.code = execution_exception::system_error;
      f.what = "the test's process ended: " + fatal;
      return f;
    }
    if (WIFSIGNALED(m_status)) {
      int const sig = WTERMSIG(m_status);
      f.code = sig == SIGSEGV || sig == SIGBUS ? execution_exception::system_fatal_error
                                               : execution_exception::system_error;
      char const* const name = strsignal(sig);
      f.what = "the test's process died of signal " + std::to_string(sig) + " (" +
               (name ? name : "unknown") + ")";
      return f;
    }
    f.code = execution_exception::user_error;
    f.what = "the test's process exited with status " +
             std::to_string(WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1) +
             " before the test ended";
    return f;
  }

 private:
  test_process(test_process const&);
  test_process& operator=(test_process const&);

  static long long const grace_ns = 2000000000LL;

  // The limit as the monitor in the child enforces it.
  static std::chrono::nanoseconds enforced(std::chrono::nanoseconds limit) { return limit; }

  static void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  bool take_record(std::string& record) {
    if (m_in.size() < 4) return false;
    std::uint32_t len;
    std::memcpy(&len, m_in.data(), 4);
    if (m_in.size() < 4 + static_cast<std::size_t>(len)) return false;
    record.assign(m_in, 0, 4 + len);
    m_in.erase(0, 4 + len);
    return true;
  }

  void copy_text(int stream, std::string const& text) {
    std::ostream& os = stream == stream_cerr                            ? std::cerr
                       : stream == stream_clog                          ? std::clog
                       : stream == stream_report && m_report != nullptr ? *m_report
                                                                        : std::cout;
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    os.flush();
  }

  // Copies what is in the output pipes now; closes one at its end.
  void drain_output() {
    copy_pipe(m_out, stdout);
    copy_pipe(m_err, stderr);
  }

  static void copy_pipe(int& fd, std::FILE* to) {
    char buffer[4096];
    while (fd >= 0) {
      ssize_t const r = read(fd, buffer, sizeof buffer);
      if (r > 0) {
        std::fwrite(buffer, 1, static_cast<std::size_t>(r), to);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) close_fd(fd);
      break;
    }
    std::fflush(to);
  }

  // Waits for the child's next bytes, its end or its deadline, at most a fifth of a second (a
  // process the body forked may hold the descriptors open after the child has ended).
  void wait_once() {
    pollfd fds[3];
    int n = 0;
    fds[n].fd = m_channel;
    fds[n++].events = POLLIN;
    if (m_out >= 0) {
      fds[n].fd = m_out;
      fds[n++].events = POLLIN;
    }
    if (m_err >= 0) {
      fds[n].fd = m_err;
      fds[n++].events = POLLIN;
    }
    int timeout = 200;
    if (m_deadline != 0) {
      long long const left = (m_deadline - monotonic_ns()) / 1000000LL;
      if (left < timeout) timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    int const ready = poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready > 0) {
      drain_output();
      if (fds[0].revents != 0) read_channel();
    } else if (ready < 0 && errno != EINTR) {
      read_channel();
    }
    if (m_deadline != 0 && !m_killed && monotonic_ns() >= m_deadline) {
      kill(m_pid, SIGKILL);
      m_killed = true;
    }
    if (ready == 0 && !m_reaped) reap(WNOHANG);
    if (m_reaped && m_channel >= 0) {
      // The child is gone; take what it sent and stop waiting for descendants.
      fcntl(m_channel, F_SETFL, fcntl(m_channel, F_GETFL) | O_NONBLOCK);
      read_channel();
      close_fd(m_channel);
    }
  }

  void read_channel() {
    char buffer[8192];
    for (;;) {
      ssize_t const r = recv(m_channel, buffer, sizeof buffer, 0);
      if (r > 0) {
        m_in.append(buffer, static_cast<std::size_t>(r));
        if (static_cast<std::size_t>(r) < sizeof buffer) return;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(m_channel);
      return;
    }
  }

  void reap(int flags) {
    int status;
    pid_t r;
    while ((r = waitpid(m_pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (r == m_pid) {
      m_reaped = true;
      m_status = status;
    }
  }

  // The channel is closed: the child has ended or is ending. Waits for it (killing it after a
  // while: it has nothing more to say) and copies the last of its output.
  void finish() {
    long long const give_up = monotonic_ns() + 5000000000LL;
    long pause_ns = 10000;
    while (!m_reaped) {
      reap(WNOHANG);
      if (m_reaped) break;
      if (monotonic_ns() >= give_up) {
        kill(m_pid, SIGKILL);
        reap(0);
        break;
      }
      drain_output();
      // An ending process is gone within microseconds; one that closed its descriptors early
      // and goes on is looked at less and less often.
      timespec const pause = {0, pause_ns};
      nanosleep(&pause, nullptr);
      if (pause_ns < 1000000) pause_ns *= 2;
    }
    drain_output();
    m_ended = true;
  }

  bool const m_acks;
  std::ostream* m_report = nullptr;
  pid_t m_pid = -1;
  int m_start_error = 0;
  int m_channel = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_in;
  bool m_reaped = false;
  bool m_ended = false;
  bool m_killed = false;
  bool m_in_call = false;
  int m_status = 0;
  long long m_deadline = 0;
  std::chrono::nanoseconds m_limit{0};
};

// Reads the child's records up to the end of its current monitored call: events go to
// replay(wire_in&) (and are acknowledged), the framework's fatal message is kept. True with the
// call's end; false when the child ended first (see test_process::failure_for_end).
template <typename Replay>
bool next_call_end(test_process& child, Replay& replay, call_end& end, std::string& fatal) {
  std::string record;
  while (child.next(record)) {
    wire_in in(record);
    switch (in.kind()) {
      case record_event:
        replay(in);
        child.ack();
        break;
      case record_call: child.call_began(std::chrono::nanoseconds(in.i())); break;
      case record_ended:
        child.call_ended();
        end = read_call_end(in);
        return true;
      case record_fatal: fatal = in.s(); break;
      default: break;
    }
  }
  return false;
}

// An exception that the framework describes by its text: the monitor's report, or the parent's
// stand-in for what the child's body threw.
class text_exception : public std::exception {
 public:
  explicit text_exception(std::string text) : m_text(std::move(text)) {}
  char const* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

}  // namespace detail
}  // namespace monitored_test
}  // namespace quarv

#endif  // QUARV_TEST_DETAIL_TEST_PROCESS_HPP
