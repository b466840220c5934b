#pragma once

#include <string>

// Sets up libgit2's global state on first use (torn down at exit). Only ignore rules, the
// configuration, the index and the object database are read, nothing is run: a work tree owned
// by another user (a mounted volume, a checkout made by root) is read too.
void ensureLibgit2();
// Whether ensureLibgit2() has run in this process (its set-up reads the system's certificates,
// which a run outside any repository has no use for).
bool libgit2Started();

// The text of libgit2's last error, or "error <status>" when it left none.
std::string lastGitError(int status);
