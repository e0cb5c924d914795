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
    {"PNG", 8.229, 10.652, 0.9331},
    {"JPEG", 11.877, 11.877, 0.9333},
};
// prepare --fast's 565 BMP of the same pictures.
constexpr Form kFast = {"565 BMP", 1.489, 1.489, 0.0335};

}  // namespace preview::measured
