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
    {"PNG", 8.025, 10.397, 0.9339},
    {"JPEG", 11.682, 11.682, 0.9327},
};
// prepare --fast's 565 BMP of the same pictures.
constexpr Form kFast = {"565 BMP", 1.185, 1.188, 0.0335};

}  // namespace preview::measured
