// Written by `make bench` from the board bench's forms (build/bench/board.json,
// the table "The forms prepare writes" in docs/performance.md): the program's
// own instructions on the board, in millions, from exec to the first frame
// (the fewest and the most over the bench's pictures) and per redraw.
#pragma once

namespace preview::measured {

struct Form {
    const char *format;
    double first_frame_fewest, first_frame_most, redraw;
};

constexpr Form kForms[] = {
    {"PNG", 8.340, 10.725, 0.9330},
    {"JPEG", 12.158, 12.158, 0.9330},
};
// prepare --fast's 565 BMP of the same pictures.
constexpr Form kFast = {"565 BMP", 1.879, 1.879, 0.0334};

}  // namespace preview::measured
