// What `make dist` ships: the bundle's tree, its checksum, the start script
// run by dash with the host build, and the systemd unit for a PC.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

using namespace harness;
using namespace pictures;

namespace {

using expectations::operator<<;


bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::filesystem::path bundle()
{
    for (const auto &entry : std::filesystem::directory_iterator(SPLASH_DIST_DIR))
        if (endsWith(entry.path().string(), "-armel.tar.gz"))
            return entry.path();
    throw std::runtime_error(std::string("no bundle in ") + SPLASH_DIST_DIR + ": run make dist");
}

struct EntryCase {
    const char *name;
    std::string mode_and_path;  // as tar -tv lists it: "-rwxr-xr-x 0/0 ... ./usr/bin/splash"
};

class Bundle : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Bundle, HoldsTheFileAsADeviceTakesIt)
{
    const Ran listed = harness::run({"tar", "-tvzf", bundle().string()}, ".");
    ASSERT_EQ(listed.status.code, 0) << listed.err;
    const std::string mode = GetParam().mode_and_path.substr(0, GetParam().mode_and_path.find(' '));
    const std::string path = GetParam().mode_and_path.substr(GetParam().mode_and_path.rfind(' ') + 1);
    std::istringstream lines(listed.out);
    bool found = false;
    for (std::string line; std::getline(lines, line);)
        if (endsWith(line, " " + path)) {
            found = true;
            EXPECT_EQ(line.substr(0, mode.size()), mode) << line;
            EXPECT_NE(line.find(" 0/0 "), std::string::npos) << "not owned by root: " << line;
        }
    EXPECT_TRUE(found) << path << " is not in the bundle:\n" << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Entries, Bundle,
                         ::testing::Values(EntryCase{"executable", "-rwxr-xr-x ./usr/bin/splash"},
                                           EntryCase{"man_page", "-rw-r--r-- ./usr/share/man/man1/splash.1.gz"},
                                           EntryCase{"picture", "-rw-r--r-- ./usr/share/splash/donein.png"},
                                           EntryCase{"start_script", "-rwxr-xr-x ./etc/init.d/S05splash"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BundleFile, MatchesItsChecksumAndHoldsTheDemoPicture)
{
    const std::filesystem::path file = bundle();
    const Ran checked = harness::run({"sha256sum", "-c", file.filename().string() + ".sha256"}, file.parent_path());
    EXPECT_EQ(checked.status.code, 0) << checked.out << checked.err;
    TempDir root;
    ASSERT_EQ(harness::run({"tar", "-xzf", file.string(), "-C", root.path().string()}, ".").status.code, 0);
    EXPECT_EQ(readFile(root.path() / "usr/share/splash/donein.png"), readFile(SPLASH_DEMO_PICTURE));
}

// Running and not a zombie that nobody has waited for yet.
bool alive(int pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

// The start script, run by dash with the host build on the dummy driver, its
// settings in a defaults file of the test's own.
class StartScript : public ::testing::Test {
protected:
    TempDir work;

    void SetUp() override
    {
        writePng(gradient(320, 240), work.path() / "donein.png");
        std::ofstream(work.path() / "defaults") << "SPLASH_DIR=" << work.path().string() << "\n"
                                                << "SPLASH_PROGRAM=" << SPLASH_BINARY << "\n"
                                                << "SPLASH_PIDFILE=" << (work.path() / "run/splash.pid").string()
                                                << "\nexport SDL_VIDEODRIVER=dummy\n";
    }

    void TearDown() override { script("stop"); }

    Ran script(const std::string &action)
    {
        return harness::run({"dash", SPLASH_START_SCRIPT, action}, work.path(),
                          {{"SPLASH_DEFAULTS", (work.path() / "defaults").string()}});
    }

    std::string pidFile() const { return readFile(work.path() / "run/splash.pid"); }
};

TEST_F(StartScript, StartsOneProgramThatSigquitStops)
{
    const Ran started = script("start");
    ASSERT_EQ(started.status.code, 0) << started.err;
    EXPECT_EQ(started.out, "splash: started\n");
    const int pid = std::stoi(pidFile());
    ASSERT_TRUE(waitUntil([&] { return readFile("/proc/" + std::to_string(pid) + "/wchan").find("nanosleep") !=
                                       std::string::npos; },
                          10s))
        << "the program did not reach its pause";

    // Not a "&" job: SIGINT and SIGQUIT keep their default dispositions.
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto ignored = status.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos);
    EXPECT_EQ(std::stoull(status.substr(ignored + 8, 16), nullptr, 16) & 0x6, 0u) << status.substr(ignored, 25);

    const Ran again = script("start");
    EXPECT_EQ(again.status.code, 0);
    EXPECT_EQ(again.out, "splash: already running (pid " + std::to_string(pid) + ")\n");
    EXPECT_EQ(std::stoi(pidFile()), pid);

    EXPECT_EQ(script("status").status.code, 0);
    const auto stopping = Clock::now();
    const Ran stopped = script("stop");
    EXPECT_EQ(stopped.out, "splash: stopped by SIGQUIT\n") << stopped.err;
    EXPECT_LT(Clock::now() - stopping, 1500ms);
    EXPECT_FALSE(alive(pid)) << "still running";
    const Ran after = script("status");
    EXPECT_EQ(after.status.code, 3);
    EXPECT_EQ(after.out, "splash: not running\n");
}

struct StatusCase {
    const char *name;
    std::string pid_file;  // "" for none
    int code;              // LSB
    std::string says;
};

class ScriptStatus : public StartScript, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ScriptStatus, TellsWithTheLsbCode)
{
    if (!GetParam().pid_file.empty()) {
        std::filesystem::create_directories(work.path() / "run");
        std::ofstream(work.path() / "run/splash.pid") << GetParam().pid_file << "\n";
    }
    const Ran status = script("status");
    EXPECT_EQ(status.status.code, GetParam().code);
    EXPECT_EQ(status.out.rfind(GetParam().says, 0), 0u) << status.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptStatus,
    ::testing::Values(StatusCase{"never_started", "", 3, "splash: not running"},
                      // pid 1 runs, but it is not the splash program.
                      StatusCase{"pid_file_names_another_program", "1", 1, "splash: not running, but"},
                      StatusCase{"pid_file_names_no_process", "999999999", 1, "splash: not running, but"},
                      StatusCase{"pid_file_holds_junk", "x; rm -rf /", 1, "splash: not running, but"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StartScript, RefusesUnknownActions)
{
    const Ran ran = script("reload");
    EXPECT_EQ(ran.status.code, 2);
    EXPECT_NE(ran.err.find("usage:"), std::string::npos);
}

TEST(SystemdUnit, VerifiesCleanAndStopsBySigquitWithinASecond)
{
    const std::string unit = readFile(SPLASH_SYSTEMD_UNIT);
    EXPECT_NE(unit.find("\nKillSignal=SIGQUIT\n"), std::string::npos);
    EXPECT_NE(unit.find("\nTimeoutStopSec=1s\n"), std::string::npos);
    // systemd-analyze wants the program and folder to exist: this machine's.
    TempDir work;
    std::string here = unit;
    here.replace(here.find("ExecStart=/usr/bin/splash"), 25, std::string("ExecStart=") + SPLASH_BINARY);
    here.replace(here.find("WorkingDirectory=/usr/share/splash"), 34, "WorkingDirectory=" + work.path().string());
    std::ofstream(work.path() / "splash.service") << here;
    const Ran verified = harness::run({"systemd-analyze", "verify", (work.path() / "splash.service").string()}, ".");
    EXPECT_EQ(verified.status.code, 0);
    EXPECT_EQ(verified.out + verified.err, "") << "systemd-analyze has something to say";
}

}  // namespace
