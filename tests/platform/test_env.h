// Test helpers: a private registry file per test, and running a function in
// a child process.
#ifndef TESTS_PLATFORM_TEST_ENV_H_
#define TESTS_PLATFORM_TEST_ENV_H_

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// Points VANTREL_REGISTRY at a fresh file for the lifetime of the object.
class ScopedRegistry {
 public:
  ScopedRegistry() {
    char dir[] = "/tmp/vantrel-registry-XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    path_ = dir_ + "/registry";
    const char *old = getenv("VANTREL_REGISTRY");
    if (old) old_ = old, had_old_ = true;
    setenv("VANTREL_REGISTRY", path_.c_str(), 1);
  }
  ~ScopedRegistry() {
    if (had_old_) setenv("VANTREL_REGISTRY", old_.c_str(), 1);
    else unsetenv("VANTREL_REGISTRY");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (dir_ != "/tmp" && system(cmd.c_str()) != 0) {
    }
  }
  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_, path_, old_;
  bool had_old_ = false;
};

// Runs body in a forked child that exits with body's result; returns the
// wait status.
inline int RunInChild(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

#endif  // TESTS_PLATFORM_TEST_ENV_H_
