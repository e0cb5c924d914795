// The host build under valgrind's memcheck for a few cycles, on the roads that
// matter: a picture, a picture with alpha, and no picture. No error may come
// from the program; the libraries' own are in memcheck.supp, each with why.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using namespace harness;
using namespace pictures;

namespace {

using expectations::operator<<;

struct MemcheckCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> make_picture;
};

class Memcheck : public ::testing::TestWithParam<MemcheckCase> {};

TEST_P(Memcheck, FindsNoErrorOverAFewCycles)
{
    TempDir work, logs;
    VirtualDisplay display(logs.path() / "xvfb.log");
    GetParam().make_picture(work.path() / "donein.png");
    const auto log = logs.path() / "memcheck.log";
    Process splash({{"valgrind", "--tool=memcheck", "--log-file=" + log.string(), "--error-limit=no",
                     "--suppressions=" SPLASH_MEMCHECK_SUPPRESSIONS, "--leak-check=full",
                     "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite", SPLASH_BINARY},
                    work.path(),
                    {{"DISPLAY", display.name()}},
                    logs.path() / "stdout",
                    logs.path() / "stderr"});
    ASSERT_TRUE(waitUntil([&] { return display.hasMappedWindow(); }, 300s)) << readFile(log);
    sleepFor(3500ms);  // the first cycles
    // SIGQUIT: the library shuts down, so what it leaves behind is measured
    // too. Sent in the pause: the library's shutdown from its signal handler
    // can hang under valgrind when the signal lands inside a draw.
    ASSERT_TRUE(waitUntil([&] { return splash.asleep(); }, 60s, 5ms));
    splash.signal(SIGQUIT);
    const auto status = splash.waitExit(60s);
    ASSERT_TRUE(status.has_value()) << "still running under valgrind; its log so far:\n" << readFile(log);
    const std::string report = readFile(log);
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, Memcheck,
    ::testing::Values(MemcheckCase{"png", [](const auto &path) { writePng(gradient(320, 240), path); }},
                      MemcheckCase{"alpha_png",
                                   [](const auto &path) { writePng(expectations::alphaBands(), path, PngKind::Rgba); }},
                      MemcheckCase{"missing_file", [](const auto &) {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
