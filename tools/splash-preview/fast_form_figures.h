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
    {"PNG", 8.025000, 10.397082, 0.933921},
    {"JPEG", 11.681667, 11.681667, 0.932745},
};
// prepare --fast's 565 BMP of the same pictures.
constexpr Form kFast = {"565 BMP", 1.184916, 1.188168, 0.033450};

}  // namespace preview::measured
