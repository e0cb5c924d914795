// usage: splash_fuzz_mutants SEEDS OUT COUNT SEED
// Damaged pictures for the device executables: for each format folder in
// SEEDS (splash_fuzz_seeds' seeds/), COUNT mutants in OUT/FORMAT/, each one
// of the format's seeds changed in one to four places as libFuzzer's own
// mutators change a file (a bit flipped, a byte or a word set, often to a
// bound; bytes inserted, removed or repeated; the file cut short), by a
// random generator started from SEED, so that a set can be made again.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Values at a field's edges, where a reader's arithmetic turns.
const std::uint32_t kBounds[] = {0, 1, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 0xffff, 0x10000,
                                 0x7fffffff, 0x80000000, 0xffffffff};

void mutate(std::string &bytes, std::mt19937 &random)
{
    const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    if (bytes.empty())
        bytes.assign(1, '\0');
    switch (below(7)) {
    case 0:  // a bit flipped
        bytes[below(bytes.size())] ^= static_cast<char>(1 << below(8));
        break;
    case 1:  // a byte set
        bytes[below(bytes.size())] = static_cast<char>(below(256));
        break;
    case 2: {  // a field of 1, 2 or 4 bytes set to a bound, either byte order
        const std::size_t size = std::size_t{1} << below(3);
        if (bytes.size() < size)
            break;
        const std::size_t at = below(bytes.size() - size + 1);
        const std::uint32_t value = kBounds[below(std::size(kBounds))];
        const bool big = below(2);
        for (std::size_t i = 0; i < size; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * (big ? size - 1 - i : i)));
        break;
    }
    case 3: {  // random bytes inserted
        std::string more(1 + below(16), '\0');
        for (char &c : more)
            c = static_cast<char>(below(256));
        bytes.insert(below(bytes.size() + 1), more);
        break;
    }
    case 4: {  // a run removed
        const std::size_t at = below(bytes.size());
        bytes.erase(at, 1 + below(std::min<std::size_t>(64, bytes.size() - at)));
        break;
    }
    case 5: {  // a run repeated where it is
        const std::size_t at = below(bytes.size());
        const std::string run = bytes.substr(at, 1 + below(std::min<std::size_t>(64, bytes.size() - at)));
        bytes.insert(at, run);
        break;
    }
    default:  // cut short
        bytes.resize(below(bytes.size()));
        break;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: splash_fuzz_mutants SEEDS OUT COUNT SEED\n");
        return 2;
    }
    const std::filesystem::path seeds = argv[1], out = argv[2];
    const long count = std::stol(argv[3]);
    std::mt19937 random(static_cast<std::uint32_t>(std::stoul(argv[4])));
    long written = 0;
    // In the order of their names, so that SEED makes the same set.
    const auto sorted = [](const std::filesystem::path &dir) {
        std::vector<std::filesystem::path> paths;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    for (const std::filesystem::path &folder : sorted(seeds)) {
        if (!std::filesystem::is_directory(folder))
            continue;
        std::vector<std::string> originals;
        for (const std::filesystem::path &file : sorted(folder))
            originals.push_back(readAll(file));
        if (originals.empty())
            continue;
        std::filesystem::create_directories(out / folder.filename());
        for (long i = 0; i < count; ++i) {
            std::string bytes = originals[random() % originals.size()];
            for (int changes = 1 + static_cast<int>(random() % 4); changes > 0; --changes)
                mutate(bytes, random);
            char name[32];
            std::snprintf(name, sizeof name, "%05ld", i);
            std::ofstream(out / folder.filename() / name, std::ios::binary) << bytes;
            ++written;
        }
    }
    std::printf("%ld mutants in %s\n", written, out.c_str());
    return 0;
}
