// The preview's pictures of the screen, in the colours the LCD shows.
#pragma once

#include "harness.h"

#include <filesystem>
#include <vector>

namespace tools {

// Writes the frames side by side as one RGB PNG, each 16-bit value widened to
// 8 bits a channel by bit replication (red8 = red5 << 3 | red5 >> 2, ...), so
// the PNG holds the colours the LCD shows. Labelled frames get their number,
// counted from 1, above them.
void writeLcdPng(const std::filesystem::path &path, const std::vector<harness::Screen> &frames, bool labelled);

}  // namespace tools
