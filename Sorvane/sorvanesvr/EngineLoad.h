#pragma once
// The once-per-process log set-up, run by start-up and by the first session.

// Sets up the rotating log under ~/Kavlinremote/; later calls do nothing.
void OnEngineLoad();
// Runs OnEngineLoad; the argument is ignored. Always 1.
int InitEngine(const wchar_t* ignored);
