// Keeps the users file of the rights library: adds and deletes users, sets passwords and write rights.
//   wardenuser PROJECT_DIR add NAME [RIGHTS]     password from standard input
//   wardenuser PROJECT_DIR passwd NAME           password from standard input
//   wardenuser PROJECT_DIR rights NAME RIGHTS    RIGHTS: AC,DC | AC | DC | -
//   wardenuser PROJECT_DIR delete NAME
//   wardenuser PROJECT_DIR list
//   wardenuser -h | --help
// Names are UTF-8. The password is read from the terminal without echo, or as the first line of a pipe, in
// UTF-8, and kept as its cp1251 bytes: those are what clients send.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "rtl/codepage.h"
#include "user_store.h"

namespace {

constexpr const char* kUsage =
    "usage: wardenuser PROJECT_DIR add NAME [AC,DC|AC|DC|-]\n"
    "       wardenuser PROJECT_DIR passwd NAME\n"
    "       wardenuser PROJECT_DIR rights NAME AC,DC|AC|DC|-\n"
    "       wardenuser PROJECT_DIR delete NAME\n"
    "       wardenuser PROJECT_DIR list\n"
    "       wardenuser -h | --help\n";

constexpr const char* kHelp =
    "Keeps the users of the rights library in PROJECT_DIR/Warden/Users.txt.\n"
    "  add      adds the user, with the write rights given (default -)\n"
    "  passwd   sets the user's password\n"
    "  rights   sets the user's write rights: AC analog values, DC discrete ones, - none\n"
    "  delete   removes the user\n"
    "  list     prints each user with its rights\n"
    "The password is read from the terminal without echo, or as the first line of standard input, in UTF-8;\n"
    "a character windows-1251 lacks is refused. A running extension reads the changed file at the next\n"
    "log-in.\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

bool IsHelp(const std::string& arg) {
  return arg == "-h" || arg == "--help";
}

bool ParseRights(const std::string& text, warden::UserRecord& user) {
  user.right_ac = user.right_dc = false;
  if (text == "-") return true;
  if (text == "AC" || text == "AC,DC" || text == "DC,AC") user.right_ac = true;
  if (text == "DC" || text == "AC,DC" || text == "DC,AC") user.right_dc = true;
  return user.right_ac || user.right_dc;
}

bool ReadPassword(std::string& password) {
  const bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::cerr << "Password: " << std::flush;
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, password));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return ok && !password.empty();
}

// The password as clients send it, in cp1251; false for one holding a character cp1251 lacks (or bytes that
// are not UTF-8), which no client could send.
bool ToClientBytes(std::string& password) {
  std::string cp = rtl::Utf8ToCp1251(password);
  if (rtl::Cp1251ToUtf8(cp) != password) {
    std::cerr << "wardenuser: the password holds a character windows-1251 lacks\n";
    return false;
  }
  password = std::move(cp);
  return true;
}

warden::UserRecord* Find(std::vector<warden::UserRecord>& users, const std::string& name) {
  for (auto& u : users)
    if (u.name == name) return &u;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 2 || argc == 3) && IsHelp(argv[argc - 1])) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (argc < 3) return Usage();
  const std::string project = argv[1];
  const std::string verb = argv[2];
  const bool known = (verb == "list" && argc == 3) || (verb == "add" && (argc == 4 || argc == 5)) ||
                     ((verb == "passwd" || verb == "delete") && argc == 4) || (verb == "rights" && argc == 5);
  if (!known) return Usage();
  const std::string path = warden::UsersFilePath(project);
  std::string error;

  std::vector<warden::UserRecord> users;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto read = warden::ReadUsersFile(path, error);
    if (!read) {
      std::cerr << "wardenuser: " << error << "\n";
      return 1;
    }
    users = std::move(*read);
  } else if (verb != "add") {
    std::cerr << "wardenuser: no users file " << path << "\n";
    return 1;
  }

  if (verb == "list" && argc == 3) {
    for (const auto& u : users)
      std::cout << u.name << "\t" << (u.right_ac ? "AC" : "-") << "\t" << (u.right_dc ? "DC" : "-") << "\n";
    return 0;
  }
  const std::string name = argv[3];
  if (!warden::IsValidUserName(name)) {
    std::cerr << "wardenuser: invalid user name\n";
    return 1;
  }
  warden::UserRecord* user = Find(users, name);

  if (verb == "add" && (argc == 4 || argc == 5)) {
    if (user) {
      std::cerr << "wardenuser: user " << name << " exists\n";
      return 1;
    }
    warden::UserRecord added;
    added.name = name;
    if (argc == 5 && !ParseRights(argv[4], added)) return Usage();
    std::string password;
    if (!ReadPassword(password)) {
      std::cerr << "wardenuser: empty password\n";
      return 1;
    }
    if (!ToClientBytes(password)) return 1;
    if (!warden::SetPassword(added, password)) {
      std::cerr << "wardenuser: cannot derive the key\n";
      return 1;
    }
    users.push_back(std::move(added));
  } else if (verb == "passwd" && argc == 4) {
    if (!user) {
      std::cerr << "wardenuser: no user " << name << "\n";
      return 1;
    }
    std::string password;
    if (!ReadPassword(password) || !ToClientBytes(password) || !warden::SetPassword(*user, password)) {
      std::cerr << "wardenuser: password not set\n";
      return 1;
    }
  } else if (verb == "rights" && argc == 5) {
    if (!user) {
      std::cerr << "wardenuser: no user " << name << "\n";
      return 1;
    }
    if (!ParseRights(argv[4], *user)) return Usage();
  } else if (verb == "delete" && argc == 4) {
    if (!user) {
      std::cerr << "wardenuser: no user " << name << "\n";
      return 1;
    }
    users.erase(users.begin() + (user - users.data()));
  } else {
    return Usage();
  }

  if (!warden::WriteUsersFile(path, users, error)) {
    std::cerr << "wardenuser: " << error << "\n";
    return 1;
  }
  return 0;
}
