#pragma once

// The whole life of a run: settings, components, banner, scan, delivery. Returns the process
// exit status, 0 or 1; a standard exception becomes one "Fatal error: " line and status 1.
int runReviewer(int argc, const char* const* argv);
