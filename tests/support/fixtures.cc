/*
 * Compiles locales and message catalogues below the build directory by running localedef and
 * msgfmt through run_command. A locale is made once, in a scratch directory, and moved into place
 * when it is whole; a catalogue is written and compiled in its place on every call. Both functions
 * return the directory to use, or an empty string when the compiled result is missing.
 */
#include "fixtures.h"

#include <sys/stat.h>

#include "cli.h"

std::string compiled_locale(const std::string &name, const std::string &source,
                            const std::string &charmap) {
  std::string root = std::string(MELVANE_BINARY_DIR) + "/test-locales";
  std::string final_path = root + "/" + name;
  struct stat st;
  if (stat((final_path + "/LC_CTYPE").c_str(), &st) == 0) {
    return root;
  }
  mkdir(root.c_str(), 0755);
  std::string scratch = root + "/tmp.XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) {
    return "";
  }
  std::string built = scratch + "/" + name;
  run_command({"localedef", "-i", source, "-f", charmap, built});
  if (stat((built + "/LC_CTYPE").c_str(), &st) == 0) {
    // The scratch directory lies on the same file system, so the rename shows other runs a whole
    // locale or none. It fails when another run has already put its directory there, and the last
    // check then accepts that one.
    rename(built.c_str(), final_path.c_str());  // another run may have won
  }
  run_command({"rm", "-rf", scratch});
  return stat((final_path + "/LC_CTYPE").c_str(), &st) == 0 ? root : "";
}

std::string compiled_catalogue(const std::string &name, const std::string &domain,
                               const std::string &entries) {
  std::string catalogue = std::string(MELVANE_BINARY_DIR) + "/test-locales/" + name;
  std::string po = catalogue + ".po";
  run_command({"mkdir", "-p", catalogue + "/de/LC_MESSAGES"});
  write_file(po, "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" + entries);
  if (run_command({"msgfmt", "-o", catalogue + "/de/LC_MESSAGES/" + domain + ".mo", po}) != 0) {
    return "";
  }
  return catalogue;
}
