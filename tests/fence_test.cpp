// The picture tools keep ImageMagick fenced in: a script (MSL), a vector
// picture (SVG) or a drawing (MVG) that would read another file or write one
// is refused by both tools, whether it is named donein.png or for its own
// kind, and nothing is read, written or left in TMPDIR. The kernel counts
// every open of the file the picture names and every file made beside it
// (inotify); the same SVG and MVG read by ImageMagick without the fence open
// that file, so the count can see it.

#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <Magick++.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace harness;

namespace {

// Counts the opens of one file and the files made in one folder from the
// moment it is made.
class FileWatch {
public:
    FileWatch(const std::filesystem::path &file, const std::filesystem::path &folder)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ < 0 || inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS) < 0 ||
            inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify: " + std::string(std::strerror(errno)));
    }
    ~FileWatch() { close(fd_); }

    int events()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;)
            for (char *at = buffer; at < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

struct Hostile {
    const char *kind;      // ImageMagick's name for it
    const char *own_name;  // the file named for its kind
    std::string (*content)(const std::string &secret, const std::string &written);
    bool reads_unfenced;   // ImageMagick without the fence opens the secret
};

const Hostile kHostile[] = {
    {"MSL", "picture.msl",
     [](const std::string &secret, const std::string &written) {
         return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<image>\n<read filename=\"" + secret +
                "\"/>\n<write filename=\"" + written + "/out.png\"/>\n</image>\n";
     },
     false},
    {"SVG", "picture.svg",
     [](const std::string &secret, const std::string &) {
         return "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg width=\"16\" height=\"16\" "
                "xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                "<image x=\"0\" y=\"0\" width=\"16\" height=\"16\" xlink:href=\"" +
                secret + "\"/></svg>\n";
     },
     true},
    {"MVG", "picture.mvg",
     [](const std::string &secret, const std::string &) {
         return "push graphic-context\nviewbox 0 0 16 16\nimage over 0,0 16,16 '" + secret +
                "'\npop graphic-context\n";
     },
     true},
};

class Fence : public ::testing::TestWithParam<Hostile> {
protected:
    TempDir work, secret_folder, written, tmp;

    std::filesystem::path secret() const { return secret_folder.path() / "secret.png"; }

    void SetUp() override { pictures::writePng(pictures::gradient(16, 16), secret()); }

    std::filesystem::path write(const std::string &name)
    {
        std::ofstream(work.path() / name) << GetParam().content(secret().string(), written.path().string());
        return work.path() / name;
    }
};

TEST_P(Fence, BothToolsRefuseItReadingAndWritingNothing)
{
    for (const std::string &name : {std::string("donein.png"), std::string(GetParam().own_name)}) {
        write(name);
        const struct {
            const char *tool;
            std::vector<std::string> argv;
            int status;
        } runs[] = {
            {"prepare", {SPLASH_PREPARE, name, "prepared.png"}, 1},
            {"preview", {SPLASH_PREVIEW, name, "screen.png"}, 3},
        };
        for (const auto &run : runs) {
            FileWatch watch(secret(), written.path());
            const Ran ran = harness::run(run.argv, work.path(), {{"TMPDIR", tmp.path().string()}}, 90s);
            SCOPED_TRACE(std::string(run.tool) + " on " + GetParam().kind + " named " + name);
            EXPECT_EQ(ran.status.code, run.status) << ran.out << ran.err;
            EXPECT_EQ(ran.out.find("shows exactly"), std::string::npos) << ran.out;
            EXPECT_EQ(watch.events(), 0) << "the file the picture names was opened, or a file was written";
            EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "ImageMagick left files in TMPDIR";
            EXPECT_FALSE(std::filesystem::exists(work.path() / "prepared.png"));
        }
    }
}

void PrintTo(const Hostile &hostile, std::ostream *out)
{
    *out << hostile.kind;
}

INSTANTIATE_TEST_SUITE_P(Hostile, Fence, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.kind); });

// Without the fence ImageMagick follows an SVG or MVG to the file it names:
// what the watch would see if the fence let one through. (Debian's
// ImageMagick runs the MSL above without a file event here.)
TEST(FenceControl, UnfencedImageMagickOpensTheFileThePictureNames)
{
    for (const Hostile &hostile : kHostile) {
        if (!hostile.reads_unfenced)
            continue;
        TempDir work, secret_folder, written, magick_tmp;
        const std::filesystem::path secret = secret_folder.path() / "secret.png", file = work.path() / hostile.own_name;
        pictures::writePng(pictures::gradient(16, 16), secret);
        std::ofstream(file) << hostile.content(secret.string(), written.path().string());
        FileWatch watch(secret, written.path());
        // Unfenced, ImageMagick leaves a link in its temporary folder: one of
        // this test's own, so that the suite's TMPDIR stays as it was.
        setenv("MAGICK_TEMPORARY_PATH", magick_tmp.path().c_str(), 1);
        try {
            Magick::Image image;
            image.read(std::string(hostile.kind) + ":" + file.string());
        } catch (const Magick::Exception &) {
        }
        unsetenv("MAGICK_TEMPORARY_PATH");
        EXPECT_GT(watch.events(), 0) << hostile.kind;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Magick::InitializeMagick(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
