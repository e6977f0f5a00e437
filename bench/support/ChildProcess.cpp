/*
 * Runs the program again as a child with its output caught through a pipe, and reads memory
 * figures from /proc. The parent drains the pipe to its end before it reaps the child, which
 * yields exit status and peak memory in one call.
 */
#include "bench/support/ChildProcess.hpp"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltra::bench {

namespace {

// Takes the first line that starts with `name`, which has to include the colon; -1 when the file
// cannot be read or has no such line.
long fieldKb(const char* path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) == 0) {
      std::istringstream values(line.substr(name.size()));
      long kb = 0;
      values >> kb;
      return kb;
    }
  }
  return -1;
}

} // namespace

ChildResult runSelf(const std::vector<std::string>& args) {
  ChildResult result;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return result;
  std::fflush(stdout);
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    std::vector<char*> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    // Reached only when execv fails; the parent then sees exit code 127.
    _exit(127);
  }
  // The parent's copy of the write end must go first: while it is open, the read loop below would
  // never meet end of file.
  close(pipeEnds[1]);
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0) result.output.append(chunk, static_cast<std::size_t>(got));
  close(pipeEnds[0]);
  int status = 0;
  struct rusage usage {};
  // Waiting comes after reading, since a child with more output than the pipe holds would block on
  // its write and never exit.
  wait4(pid, &status, 0, &usage);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  result.maxResidentKb = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

long peakResidentKb() { return fieldKb("/proc/self/status", "VmHWM:"); }
long residentKb() { return fieldKb("/proc/self/status", "VmRSS:"); }
long availableMemoryKb() { return fieldKb("/proc/meminfo", "MemAvailable:"); }
long totalMemoryKb() { return fieldKb("/proc/meminfo", "MemTotal:"); }

bool protectMachine(std::int64_t addressSpaceBytes) {
  bool ok = true;
  if (std::FILE* f = std::fopen("/proc/self/oom_score_adj", "w")) {
    ok = std::fputs("1000", f) >= 0;
    // The write is buffered, so a refusal by the kernel may only show when the file is closed;
    // both results count.
    ok = std::fclose(f) == 0 && ok;
  } else {
    ok = false;
  }
  // The cap is applied even when the score could not be set.
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(addressSpaceBytes);
  limit.rlim_max = static_cast<rlim_t>(addressSpaceBytes);
  return setrlimit(RLIMIT_AS, &limit) == 0 && ok;
}

} // namespace veltra::bench
