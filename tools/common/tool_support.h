// What the user-facing tools share: the screen written as the LCD shows it,
// and waits that Ctrl-C cuts short.
#pragma once

#include "harness.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tools {

// Writes the frames side by side as one RGB PNG, each 16-bit value widened to
// 8 bits a channel by bit replication (red8 = red5 << 3 | red5 >> 2, ...), so
// the PNG holds the colours the LCD shows. Labelled frames get their number,
// counted from 1, above them.
void writeLcdPng(const std::filesystem::path &path, const std::vector<harness::Screen> &frames, bool labelled);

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

}  // namespace tools
