/*
 * Runs the rights library's user command in a child process, with the project folder, "add", the
 * user name and the rights as arguments, and hands it the password on its standard input through a
 * pipe. Returns true only when the whole password line was written and the command exited normally
 * with status 0.
 */
#include "support/warden_users.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qxtest {

bool AddWardenUser(const std::filesystem::path& project, const std::string& name, const std::string& password,
                   const std::string& rights) {
  int in[2];
  if (pipe(in) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  // In the child the pipe's read end becomes stdin; status 127 is left when the command cannot be
  // started.
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    close(in[1]);
    const std::string dir = project.string();
    execl(QX_WARDENUSER_PATH, QX_WARDENUSER_PATH, dir.c_str(), "add", name.c_str(), rights.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Closing the write end after the line lets the command see the end of its input.
  close(in[0]);
  const std::string line = password + "\n";
  const bool written = write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(in[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qxtest
