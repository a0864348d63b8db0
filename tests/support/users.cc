/*
 * Finds the ids of the unprivileged account and switches a process to them. The switch cannot be
 * undone, so run_as_unprivileged makes it in a forked child and the test process stays root.
 */
#include "users.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

unprivileged_user unprivileged() {
  const passwd *pw = getpwnam("nobody");
  if (pw != nullptr) {
    return {pw->pw_uid, pw->pw_gid};
  }
  // Without an entry in the user database the plain numbers still serve, as the kernel needs no
  // entry for an id.
  return {65534, 65534};
}

bool become_user(uid_t uid, gid_t gid) {
  if (gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0)) {
    return false;
  }
  // For root, setuid replaces the real, effective and saved ids together, so there is no way back.
  return uid == static_cast<uid_t>(-1) || setuid(uid) == 0;
}

bool become_unprivileged() {
  const unprivileged_user nobody = unprivileged();
  return become_user(nobody.uid, nobody.gid);
}

run_result run_as_unprivileged(const std::function<void()> &body) {
  return run_in_child([&] {
    if (!become_unprivileged()) {
      dprintf(STDERR_FILENO, "cannot become the unprivileged user: %s\n", strerror(errno));
      _exit(1);
    }
    body();
  });
}
