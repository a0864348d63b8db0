/*
 * Runs programs under strace and lets a test act while strace delays the return of one chosen
 * system call. In run_holding a second thread runs the tracer and waits for it, while the calling
 * thread polls the trace file for the mark of the delay, runs the caller's step and then looks
 * whether the trace has grown. The two threads share the result and an atomic flag.
 * hold_until_done repeats such runs with longer windows.
 */
#include "support/held_window.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/scratch.h"

bool strace_available() {
  return access(strace_program, X_OK) == 0;
}

namespace {

// Without strace's own lines ("strace: ..."): what the program wrote.
std::string without_tracer_lines(const std::string &text) {
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The newline counts as part of its line, and a last line without one ends with the text, so
    // start moves forward on every pass.
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(start, 8, "strace: ") != 0) {
      kept.append(text, start, end - start);
    }
    start = end;
  }
  return kept;
}

// strace's words for program with args: its children followed, tracing,
// the program.
std::vector<std::string> strace_words(const std::vector<std::string> &tracing,
                                      const std::string &program,
                                      const std::vector<std::string> &args) {
  std::vector<std::string> words = {"-f", "-qq"};
  words.insert(words.end(), tracing.begin(), tracing.end());
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The leak checker of a sanitized build cannot run under a tracer.
constexpr const char *no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

// Reads what was appended to the trace since *offset into *text.
void read_more(int fd, off_t *offset, std::string *text) {
  char buffer[65536];
  ssize_t n;
  // pread leaves the descriptor's own position alone; the caller's offset alone tells where the
  // next call goes on. The end of the file or an error ends the loop.
  while ((n = pread(fd, buffer, sizeof buffer, *offset)) > 0) {
    text->append(buffer, static_cast<size_t>(n));
    *offset += n;
  }
}

}  // namespace

run_result run_traced(const std::vector<std::string> &tracing, const std::string &program,
                      const std::vector<std::string> &args, run_options options) {
  options.env.push_back(no_leak_check);
  return run_program(strace_program, strace_words(tracing, program, args), options);
}

pid_t start_traced(const std::vector<std::string> &tracing, const std::string &program,
                   const std::vector<std::string> &args, const std::string &cwd) {
  std::vector<std::string> words = strace_words(tracing, program, args);
  // execv takes the argument vector as it is, so strace's own name has to be put first here;
  // run_traced gets it from run_program.
  words.insert(words.begin(), "strace");
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (std::string &w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    if (chdir(cwd.c_str()) != 0 || null < 0) {
      _exit(126);
    }
    dup2(null, 1);
    dup2(null, 2);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execv(strace_program, argv.data());
    _exit(127);
  }
  return pid;
}

held_run run_holding(const std::string &program, const std::vector<std::string> &args,
                     const run_options &options, const held_call &call,
                     const std::function<void()> &during) {
  temp_dir logs("melvane-trace-");
  std::string trace = logs / "trace";
  std::vector<std::string> tracing = {"-o", trace};
  if (!call.watched.empty()) {
    tracing.insert(tracing.end(), {"-P", call.watched});
  }
  // strace takes the delay in microseconds: 500 ms on the second matching call become
  // delay_exit=500000 and when=2.
  tracing.insert(tracing.end(), {"-e", "inject=" + call.syscall +
                                           ":delay_exit=" + std::to_string(call.delay_ms * 1000) +
                                           ":when=" + std::to_string(call.occurrence)});
  run_options o = options;
  o.argv0 = "strace";
  // Longer than the waits below, so that they, and not run_program, decide that a program hangs.
  o.timeout = 600;

  held_run run;
  std::atomic<bool> done = false;
  // The thread writes to locals of this function by reference, so no path may leave before the
  // join.
  std::thread traced([&] {
    run.result = run_traced(tracing, program, args, o);
    done = true;
  });
  // The line of the held call is written before the hold starts; its first
  // word is the id of the process that made it.
  pid_t holder = -1;
  off_t trace_size = 0;
  std::string text;
  int fd = -1;
  // About 30 seconds in steps of a millisecond; done ends the wait early when the program finished
  // without making the call.
  for (int i = 0; i < 30000 && !done; i++) {
    if (fd < 0) {
      fd = open(trace.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd >= 0) {
      read_more(fd, &trace_size, &text);
      size_t at = text.find("(DELAYED)");
      // The file can be read while a line is half written; a newline after the mark shows that the
      // line is complete.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        size_t line = text.rfind('\n', at);
        holder = atoi(text.c_str() + (line == std::string::npos ? 0 : line + 1));
        break;
      }
    }
    usleep(1000);
  }
  if (holder > 0) {
    run.reached = true;
    during();
    // Nothing more traced: the program is still in the held call.
    std::string after;
    // Reading goes on from the end of what was seen before during ran, so any new byte means that
    // a traced process moved on.
    off_t size = trace_size;
    read_more(fd, &size, &after);
    run.held = after.empty();
  }
  if (fd >= 0) {
    close(fd);
  }
  for (int i = 0; i < call.delay_ms + 20000 && !done; i++) {
    usleep(1000);
  }
  if (!done) {
    run.hung = true;
    if (holder > 0) {
      // The signal goes to the traced process, not to strace, which sees it end and can then
      // finish, so that the join returns.
      kill(holder, SIGKILL);
    }
  }
  traced.join();
  run.result.err = without_tracer_lines(run.result.err);
  return run;
}

held_run hold_until_done(const std::function<held_run(int number, int delay_ms)> &attempt) {
  held_run run;
  int number = 0;
  // A step that takes 3 seconds outlasts the first two windows and fits the third, which is
  // attempt number 2.
  for (int delay_ms : {500, 2000, 8000}) {
    run = attempt(number++, delay_ms);
    if (run.held || !run.reached) {
      break;
    }
  }
  return run;
}
