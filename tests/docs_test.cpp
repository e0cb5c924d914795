// The documents against their sources: docs/performance.md and
// docs/pictures.md as make bench writes them from their templates, the preview's "faster:" figures as the bench
// measured them, and README's length.

#include "fast_form_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

namespace {

// A file that cannot be opened gives no lines and no error, so a caller that depends on the file
// has to check for an empty result.
std::vector<std::string> linesOf(const std::string &path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The document holds rounded text and the header holds doubles, so the two are compared as
// printed: 1.234 and "1.23" agree.
std::string twoDecimals(double value)
{
    char said[32];
    std::snprintf(said, sizeof said, "%.2f", value);
    return said;
}

// The template's own lines stand in the document in their order, its
// {{date}}, {{cores}} and {{machine}} filled in: nothing edited by hand.
class BenchDoc : public ::testing::TestWithParam<const char *> {};

TEST_P(BenchDoc, IsItsTemplateFilledInByTheBench)
{
    const std::string document = std::string(SPLASH_SOURCE_DIR "/docs/") + GetParam();
    const auto written = linesOf(document);
    ASSERT_FALSE(written.empty()) << document;
    std::size_t at = 0;
    for (const std::string &line : linesOf(document + ".in")) {
        // A line that is nothing but a {{...md}} placeholder has no text of its own to look for.
        // The rows that replaced it are passed over by the search below.
        if (std::regex_match(line, std::regex(R"(\{\{.*\.md\}\})")))
            continue;  // a table of the bench's
        std::string pattern;
        // Each character special to a regex gets a backslash, so the line matches literally.
        // strchr also finds the terminating null, hence the test of c.
        for (const char c : line)
            pattern += std::string(std::strchr(R"(\^$.|?*+()[]{})", c) && c ? "\\" : "") + c;
        // The braces are already escaped here, so {{date}} is looked for as \{\{date\}\}. Its
        // replacement needs at least one character, so a placeholder filled with nothing fails.
        pattern = std::regex_replace(pattern, std::regex(R"(\\\{\\\{(date|cores|machine)\\\}\\\})"), "(.+)");
        const std::regex wanted(pattern);
        // The search only moves forward, which is what enforces the order of the lines.
        while (at < written.size() && !std::regex_match(written[at], wanted))
            ++at;
        ASSERT_LT(at, written.size()) << "docs/" << GetParam() << " has not its template's line: " << line;
        // Steps past the matched line, so a line the template holds twice must also stand twice in
        // the document.
        ++at;
    }
}

// GoogleTest takes only letters, digits and underscores in these names, so "performance.md" is cut
// to "performance".
INSTANTIATE_TEST_SUITE_P(Docs, BenchDoc, ::testing::Values("performance.md", "pictures.md"),
                         [](const auto &info) { return std::string(info.param).substr(0, std::string(info.param).find('.')); });

// The rows of "The forms prepare writes": exec to first frame and a redraw,
// in millions as the table prints them, by format.
std::map<std::string, std::vector<std::pair<std::string, std::string>>> formsInTheDoc()
{
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> forms;
    bool inside = false;
    for (const std::string &line : linesOf(SPLASH_SOURCE_DIR "/docs/performance.md")) {
        if (line.find("The forms prepare writes") != std::string::npos)
            inside = true;
        else if (inside && line.rfind("#", 0) == 0)
            break;
        std::vector<std::string> cells;
        // A row opens with a bar, so the first cell is empty and the picture is cell 1. Leading
        // spaces are stripped, trailing ones stay.
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(cell.substr(cell.find_first_not_of(' ') == std::string::npos ? 0 : cell.find_first_not_of(' ')));
        // "", picture, form, bytes, first frame, floor, against, redraw, ...
        if (!inside || cells.size() < 8 || cells[4].find(" M") == std::string::npos)
            continue;
        const std::string &form = cells[2];
        // --fast is tested first, so it decides whatever the cell begins with. A form that fits no
        // case is its own key.
        const std::string format = form.find("--fast") != std::string::npos ? "565 BMP"
                                   : form.rfind("PNG", 0) == 0               ? "PNG"
                                   : form.rfind("JPEG", 0) == 0              ? "JPEG"
                                                                             : form;
        // "1.23 M" is kept as "1.23".
        forms[format].emplace_back(cells[4].substr(0, cells[4].find(" M")), cells[7].substr(0, cells[7].find(" M")));
    }
    return forms;
}

TEST(FastFormFigures, AreTheBenchsAsDocsPerformanceGivesThem)
{
    const auto forms = formsInTheDoc();
    std::vector<preview::measured::Form> built(std::begin(preview::measured::kForms),
                                               std::end(preview::measured::kForms));
    built.push_back(preview::measured::kFast);
    for (const auto &form : built) {
        // A key exists only once a row has been added, so past this check at() finds it and the
        // minimum and maximum have a value to point to.
        ASSERT_TRUE(forms.count(form.format)) << "docs/performance.md has no " << form.format << " row";
        std::vector<double> first_frames;
        // Every row must give the same redraw, while first frames may differ: rows of 1.20, 1.50
        // and 1.35 need a fewest of 1.20 and a most of 1.50.
        for (const auto &[first, redraw] : forms.at(form.format)) {
            first_frames.push_back(std::stod(first));
            EXPECT_EQ(redraw, twoDecimals(form.redraw)) << form.format;
        }
        EXPECT_EQ(twoDecimals(*std::min_element(first_frames.begin(), first_frames.end())),
                  twoDecimals(form.first_frame_fewest))
            << form.format;
        EXPECT_EQ(twoDecimals(*std::max_element(first_frames.begin(), first_frames.end())),
                  twoDecimals(form.first_frame_most))
            << form.format;
    }
}

// A user's five minutes.
TEST(Readme, IsOnePage)
{
    std::ifstream readme(SPLASH_SOURCE_DIR "/README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    std::size_t characters = 0;
    // Counts UTF-8 characters, not bytes, by leaving out continuation bytes (10xxxxxx): é is C3 A9
    // and counts once.
    for (const unsigned char c : text)
        characters += (c & 0xc0) != 0x80;
    EXPECT_LE(characters, 12000u);
}

}  // namespace
