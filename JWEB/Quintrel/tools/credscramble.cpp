// Prints the stored form of an events-database credential, for Configurator\Events.ini and
// JEvents\JEvents.xml, scrambled as the extension unscrambles it.
//   credscramble [--sysdba] [SECRETS_FILE]
// Reads the user name or password as the first line of standard input, in UTF-8. Without --sysdba: the
// form of a user name other than SYSDBA and of that user's password; with it: the form of SYSDBA's
// password. The key is CredentialKey of SECRETS_FILE (the Quintrel.secrets beside the extension); without
// a file the key is empty.
#include <iostream>
#include <string>

#include "Anydacset.h"
#include "Settings.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"

namespace {

constexpr const char* kUsage = "usage: credscramble [--sysdba] [SECRETS_FILE] <CREDENTIAL\n";

constexpr const char* kHelp =
    "Prints the stored form of an events-database user name or password (first line of standard input,\n"
    "UTF-8) for UserName= and Password= of Configurator/Events.ini or <UserName> and <Password> of\n"
    "JEvents/JEvents.xml.\n"
    "  (none)    a user name other than SYSDBA, or that user's password\n"
    "  --sysdba  the password of the user SYSDBA (whose name stays as it is)\n"
    "The key is CredentialKey of [events] in SECRETS_FILE, the Quintrel.secrets the extension reads;\n"
    "without SECRETS_FILE the key is empty.\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool sysdba = false;
  std::string secrets;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << kHelp;
      return 0;
    }
    if (arg == "--sysdba" && !sysdba) {
      sysdba = true;
    } else if (!arg.starts_with("-") && secrets.empty() && !arg.empty()) {
      secrets = arg;
    } else {
      return Usage();
    }
  }
  if (!secrets.empty()) {
    const rtl::AnsiString file = rtl::Utf8ToCp1251(secrets);
    if (!rtl::FileExists(file)) {
      std::cerr << "credscramble: no file " << secrets << "\n";
      return 1;
    }
    ReadSecrets(file);
  }
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cerr << "credscramble: nothing on standard input\n";
    return 1;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const rtl::AnsiString plain = rtl::Utf8ToCp1251(line);
  if (line.empty() || rtl::Cp1251ToUtf8(plain) != line) {
    std::cerr << "credscramble: an empty line, or a character windows-1251 lacks\n";
    return 1;
  }
  const rtl::AnsiString stored = sysdba ? ScrambleDefaultUserPassword(plain) : ScrambleCredential(plain);
  std::cout << rtl::Cp1251ToUtf8(stored) << "\n";
  return 0;
}
