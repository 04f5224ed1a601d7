// The upload service's program: "UploadOMServer start|stop|run [--home DIR]".
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "UnitServerMain.h"

namespace {

// Reads the /proc/self/exe link; gives an empty string when it cannot be read.
std::string ExecutablePath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// Prints the usage to stderr; its 2 is the exit status of every malformed command line.
int Usage() {
  std::fputs(
      "usage: UploadOMServer start|stop|run [--home DIR]\n"
      "  start  start the service in the background\n"
      "  stop   stop the running service\n"
      "  run    run the service in the foreground (for systemd and tests)\n"
      "  --home DIR  folder of uploadomserver.ini, uploadomserver.log, the key folder and a relative\n"
      "              upload root (default: the folder of the program)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string executable = ExecutablePath();
  std::string home;
  std::string verb;
  bool have_verb = false;
  // "--home DIR" or "--home=DIR" may come anywhere, and the last one wins. The first other
  // argument is the verb; a second one, or "--home" with nothing after it, ends in the usage.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--home") {
      if (++i >= argc) return Usage();
      home = argv[i];
    } else if (arg.starts_with("--home=")) {
      // 7 is the length of "--home=".
      home = std::string(arg.substr(7));
    } else if (!have_verb) {
      verb = std::string(arg);
      have_verb = true;
    } else {
      return Usage();
    }
  }
  if (!have_verb) return Usage();
  std::error_code ec;
  // Without --home, the program's folder. The result is made absolute and normalised, so "x/../y"
  // becomes "<current folder>/y".
  if (home.empty()) home = std::filesystem::path(executable).parent_path().string();
  home = std::filesystem::absolute(home, ec).lexically_normal().string();
  if (ec) return Usage();

  uploadsrv::TUploadOMServerService service(home);
  if (verb == "run") return service.Run(true);
  // Verbs other than "run" go here; a negative code prints the usage instead.
  const int code = service.ServiceCreate(verb, executable);
  return code >= 0 ? code : Usage();
}
