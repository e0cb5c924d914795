// The tools' own process: waits that Ctrl-C cuts short, checks of the files
// they are given, and their budget of processor time.
#pragma once

#include "harness.h"

#include <filesystem>
#include <stdexcept>

namespace tools {

// After catchInterrupts(), SIGINT, SIGTERM and SIGHUP make the next pause throw
// Interrupted, so that the destructors end whatever the tool started.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};
void catchInterrupts();
// True once one of those signals came; a call it cut short may have failed.
bool interrupted();
void pause(harness::Clock::duration duration);

// Throws "cannot read PATH: ..." unless PATH, its links followed, is a regular
// file that can be read: a FIFO would be waited on for ever, a device such as
// /dev/zero read until memory runs out.
void requireReadableFile(const std::filesystem::path &path);
// Throws "cannot write PATH: ..." unless PATH can be written, without making
// it: a refusal leaves no file behind.
void requireWritable(const std::filesystem::path &path);

// A budget of processor time rather than of the clock, so that a loaded
// machine gets the same work done, only later: SIGXCPU after `seconds`,
// SIGKILL a second on if that is caught and ignored.
void limitProcessorTime(unsigned seconds);
}  // namespace tools
