// The harness's own display under another client that makes and ends
// windows as fast as it can, and beside another root's server: what every
// case relies on when it watches a program's window.

#include "harness.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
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

// Another root on the machine (a chroot or container sharing the network
// namespace) runs a server on display 0: its lock file is in its own /tmp,
// which this root does not see, but its abstract socket is shared. The case
// runs itself in a network namespace of its own, so that display 0 is free
// of the suite's other servers, and there starts such a server in a mount
// namespace with a /tmp of its own.
TEST(VirtualDisplayOfItsOwn, IsTheOneItsClientsReachBesideAnotherRootsServer)
{
    if (std::getenv("SPLASH_IN_A_NETWORK_OF_ITS_OWN") == nullptr) {
        TempDir work;
        const harness::Ran ran = harness::run(
            {"unshare", "--user", "--map-root-user", "--net", "--mount", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=VirtualDisplayOfItsOwn.*"},
            work.path(), {{"SPLASH_IN_A_NETWORK_OF_ITS_OWN", "1"}}, 60s);
        EXPECT_EQ(ran.status.code, 0) << ran.out << ran.err;
        EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out << ran.err;
        return;
    }
    TempDir logs;
    harness::Process other({{"unshare", "--mount", "--", "sh", "-c",
                             "mount -t tmpfs tmpfs /tmp && exec Xvfb :0 -nolisten tcp -screen 0 64x48x24"},
                            logs.path(),
                            {},
                            logs.path() / "other.out",
                            logs.path() / "other.err"});
    for (int i = 0; i < 500 && !harness::holdsTheDisplaysAbstractSocket(other.pid(), "0"); ++i)
        harness::sleepFor(20ms);
    ASSERT_TRUE(harness::holdsTheDisplaysAbstractSocket(other.pid(), "0")) << harness::readFile(logs.path() / "other.err");
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X0-lock")) << "the other server's lock file is seen here";
    EXPECT_FALSE(harness::holdsTheDisplaysAbstractSocket(getpid(), "0"));

    VirtualDisplay display(logs.path() / "xvfb.log");
    EXPECT_NE(display.name(), ":0");
    Display *client = XOpenDisplay(display.name().c_str());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(DisplayWidth(client, 0), 320);
    EXPECT_EQ(DisplayHeight(client, 0), 240);
    EXPECT_EQ(DefaultDepth(client, 0), 16);
    XCloseDisplay(client);
    EXPECT_EQ(display.grab().size(), 320u * 240u);
}

}  // namespace
