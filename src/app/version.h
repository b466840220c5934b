#pragma once

// The release, set once in CMake's project() and compiled in; --version prints it, and every
// output that must name the tool's version (a SARIF log, a bug report) takes it from here.
#ifndef REVIEWER_VERSION
#error "REVIEWER_VERSION must come from the build (CMake's PROJECT_VERSION)"
#endif

inline constexpr const char* kReviewerVersion = REVIEWER_VERSION;
