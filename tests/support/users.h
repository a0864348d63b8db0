// The second user of the tests: the unprivileged account that a test running
// as root hands a directory to or races install as, and the one way a
// process of the tests becomes it (or another user).
#pragma once

#include <sys/types.h>

#include <functional>

#include "cli.h"

// The unprivileged account used when tests run as root ("nobody").
struct unprivileged_user {
  uid_t uid;
  gid_t gid;
};
unprivileged_user unprivileged();

// Makes the calling process, running as root, run as uid with gid as its
// only group: the supplementary groups are dropped and the group is taken
// before the user, while the process still may change them. -1 keeps that
// id (a gid of -1 also keeps the supplementary groups). Returns true, or
// false with errno set.
bool become_user(uid_t uid, gid_t gid);

// become_user with the ids of unprivileged().
bool become_unprivileged();

// run_in_child, with the child become the unprivileged user before body
// runs; when it cannot, the child says so on its standard error and ends
// with status 1.
run_result run_as_unprivileged(const std::function<void()> &body);
