// The harness's own display under another client that makes and ends
// windows as fast as it can: what every case relies on when it watches a
// program's window.

#include "harness.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>

#include <atomic>
#include <thread>

namespace {

using harness::TempDir;
using harness::VirtualDisplay;

// Another client's windows come and go between the harness's requests about
// them (as a program's does when it dies at once): asking about one that is
// gone must fail that request, not end the harness.
TEST(VirtualDisplayWatch, SurvivesWindowsThatVanishWhileItLooks)
{
    TempDir logs;
    VirtualDisplay display(logs.path() / "xvfb.log");
    std::atomic<bool> done{false};
    std::thread churn([&] {
        Display *other = XOpenDisplay(display.name().c_str());
        ASSERT_NE(other, nullptr);
        for (int i = 0; i < 3000; ++i) {
            const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
            XMapWindow(other, window);
            XDestroyWindow(other, window);
            XFlush(other);
        }
        XCloseDisplay(other);
        done = true;
    });
    int looks = 0;
    while (!done) {
        display.hasMappedWindow();
        ++looks;
    }
    churn.join();
    EXPECT_GT(looks, 0);
}

}  // namespace
