// The packed size and a hash of the bytes of every input and switch set in
// tests/golden/sizes.csv: any change to the output shows here, by name. The
// README's size table is made from the same file and must equal it.
// CHIPCRUSH_WRITE_GOLDEN=1 rewrites both from what the packer gives now.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chipcrush/Packer.h"
#include "support/Bytes.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {
namespace {

// CHIPCRUSH_SOURCE_DIR is joined on here, so the test reads and rewrites the files of the source
// tree whatever directory it runs from.
const std::string kCsvPath = std::string(CHIPCRUSH_SOURCE_DIR) + "/tests/golden/sizes.csv";
const std::string kReadmePath = std::string(CHIPCRUSH_SOURCE_DIR) + "/README.md";
// The CSV must start with exactly this line. parseCsv then drops it unread and takes the fields by
// position, so a change of columns has to reach this text, csvLine and parseCsv together.
constexpr const char* kCsvHeader = "input,bytes,switches,packed,fnv1a64";
// Found by exact text. The table starts one character past the end of this marker, so nothing but
// a line feed may follow it in the README.
constexpr const char* kTableStart =
    "<!-- golden sizes: made from tests/golden/sizes.csv, checked by golden_sizes_test -->";
constexpr const char* kTableEnd = "<!-- end of golden sizes -->";

// The generated logs are small so that -2 -best stays quick in a Debug or
// sanitizer build; each still holds the shapes its generator is for.
struct Input {
    // Written to the CSV unquoted and split off again at the first comma, so a name must not hold
    // one.
    const char* name;
    std::function<Bytes()> make;
};

// Gives an empty result when the file can't be opened, which is how the tests notice a missing
// CSV. Binary mode leaves line ends untouched, as the README is compared byte for byte.
Bytes readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string readText(const std::string& path)
{
    const Bytes bytes = readFile(path);
    return {bytes.begin(), bytes.end()};
}

const std::vector<Input>& inputs()
{
    // The order here is the order of the CSV's rows, which are compared by position: an input
    // added in the middle shifts the rows after it.
    static const std::vector<Input> all{
        {"demo.vgm", [] { return readFile(CHIPCRUSH_DEMO_VGM); }},
        {"randomVgm seed 1", [] { return tools::randomVgm(1, {.events = 30}); }},
        {"randomVgm seed 2", [] { return tools::randomVgm(2, {.events = 30}); }},
        {"dacHeavyVgm 1 KB", [] { return tools::dacHeavyVgm(1024); }},
        {"interleavedDacVgm 1 KB", [] { return tools::interleavedDacVgm(1024); }},
        {"timerDacVgm 1 KB", [] { return tools::timerDacVgm(1024); }},
    };
    return all;
}

struct Switches {
    // Only a label for the CSV row and the README column; the fields below are what reach pack, so
    // the two must be kept in step by hand.
    const char* text;
    PackMode mode;
    bool best;
    bool prune;
};

constexpr Switches kSwitches[] = {
    {"-1", PackMode::RunLength, false, false},
    {"-2", PackMode::Dictionary, false, false},
    {"-1 -best", PackMode::RunLength, true, false},
    {"-2 -best", PackMode::Dictionary, true, false},
    {"-1 -prune", PackMode::RunLength, false, true},
    {"-2 -prune", PackMode::Dictionary, false, true},
    {"-1 -best -prune", PackMode::RunLength, true, true},
    {"-2 -best -prune", PackMode::Dictionary, true, true},
};

struct Row {
    std::string input;
    std::size_t bytes = 0;
    std::string switches;
    std::size_t packed = 0;
    std::uint64_t hash = 0;
};

std::string csvLine(const Row& row)
{
    // Sixteen hex digits and the closing zero. The padding keeps the width fixed: 0xab becomes
    // 00000000000000ab.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(row.hash));
    return row.input + "," + std::to_string(row.bytes) + "," + row.switches + "," + std::to_string(row.packed) + "," +
           hash;
}

std::string csvText(const std::vector<Row>& rows)
{
    std::string text = std::string(kCsvHeader) + "\n";
    for (const Row& row : rows)
        text += csvLine(row) + "\n";
    return text;
}

// The inverse of csvText, for text in exactly that form: fields are split at plain commas with no
// quoting, and std::stoull throws on an empty or non-numeric field, so a blank line ends the test
// with an exception.
std::vector<Row> parseCsv(const std::string& text)
{
    std::vector<Row> rows;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Row row;
        std::string bytes, packed, hash;
        std::getline(fields, row.input, ',');
        std::getline(fields, bytes, ',');
        std::getline(fields, row.switches, ',');
        std::getline(fields, packed, ',');
        std::getline(fields, hash, ',');
        row.bytes = std::stoull(bytes);
        row.packed = std::stoull(packed);
        row.hash = std::stoull(hash, nullptr, 16);
        rows.push_back(row);
    }
    return rows;
}

// "1234567" as "1,234,567", as the README writes sizes.
std::string grouped(std::size_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three. For 1234567 that is at i = 1 (six left) and i = 4 (three left); i > 0 keeps 123
        // from becoming ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// One row per input, one column per switch set, in the CSV's order.
std::string readmeTable(const std::vector<Row>& rows)
{
    // The maps sort by key, so the order of first appearance is kept apart in these two vectors.
    std::vector<std::string> inputOrder;
    std::vector<std::string> switchOrder;
    std::map<std::string, std::size_t> bytes;
    std::map<std::pair<std::string, std::string>, std::size_t> packed;
    for (const Row& row : rows) {
        // Has to come before the assignment to bytes below, which would make a new input look as
        // if it had been seen.
        if (!bytes.contains(row.input))
            inputOrder.push_back(row.input);
        if (std::find(switchOrder.begin(), switchOrder.end(), row.switches) == switchOrder.end())
            switchOrder.push_back(row.switches);
        bytes[row.input] = row.bytes;
        packed[{row.input, row.switches}] = row.packed;
    }
    std::string table = "| input | bytes |";
    std::string rule = "|---|---|";
    for (const std::string& s : switchOrder) {
        table.append(" `").append(s).append("` |");
        rule.append("---|");
    }
    table.append("\n").append(rule).append("\n");
    for (const std::string& input : inputOrder) {
        table.append("| ").append(input).append(" | ").append(grouped(bytes[input])).append(" |");
        for (const std::string& s : switchOrder)
            table.append(" ").append(grouped(packed[{input, s}])).append(" |");
        table.append("\n");
    }
    return table;
}

// The README with its table (between the two markers) replaced by `table`;
// empty when the markers are missing.
std::string readmeWith(const std::string& readme, const std::string& table)
{
    const std::size_t start = readme.find(kTableStart);
    const std::size_t end = readme.find(kTableEnd);
    if (start == std::string::npos || end == std::string::npos || end < start)
        return {};
    // The extra one steps over the line feed after the marker. The table brings its own final line
    // feed, so the end marker stays at the start of a line.
    const std::size_t tableAt = start + std::string(kTableStart).size() + 1;
    return readme.substr(0, tableAt) + table + readme.substr(end);
}

std::vector<Row> packAll()
{
    std::vector<Row> rows;
    for (const Input& input : inputs()) {
        const Bytes vgm = input.make();
        for (const Switches& s : kSwitches) {
            PackOptions options;
            options.mode = s.mode;
            options.best = s.best;
            options.prune = s.prune;
            Result<PackedFile> packed = pack(vgm, options);
            EXPECT_TRUE(packed.ok()) << input.name << " " << s.text << ": " << packed.error().message;
            if (!packed)
                continue;
            // A pack that failed adds no row, so the row count checked later differs as well.
            rows.push_back(
                {input.name, vgm.size(), s.text, packed.value().bytes.size(), fnv1a64(packed.value().bytes)});
        }
    }
    return rows;
}

bool writeGolden()
{
    const char* value = std::getenv("CHIPCRUSH_WRITE_GOLDEN");
    return value != nullptr && std::string(value) == "1";
}

TEST(GoldenSizes, EveryInputAndSwitchSetPacksToItsRow)
{
    const std::vector<Row> now = packAll();
    if (writeGolden()) {
        // The stream is a temporary, closed at the end of this statement, so the new CSV is
        // written out before the README is touched.
        std::ofstream(kCsvPath, std::ios::binary) << csvText(now);
        const std::string readme = readmeWith(readText(kReadmePath), readmeTable(now));
        ASSERT_FALSE(readme.empty()) << "README.md lacks the golden table's markers";
        // Opening the file empties it, so the old text has to be read and the markers found before
        // this point.
        std::ofstream(kReadmePath, std::ios::binary) << readme;
        GTEST_SKIP() << "rewrote " << kCsvPath << " and the README's table";
    }
    const std::string csv = readText(kCsvPath);
    ASSERT_FALSE(csv.empty()) << kCsvPath << " is missing";
    ASSERT_TRUE(csv.starts_with(std::string(kCsvHeader) + "\n"));
    const std::vector<Row> golden = parseCsv(csv);
    // Must stop the test on a mismatch, since the loop below indexes golden by the positions of
    // now.
    ASSERT_EQ(golden.size(), now.size()) << "rows in " << kCsvPath;
    for (std::size_t i = 0; i < now.size(); ++i)
        EXPECT_EQ(csvLine(now[i]), csvLine(golden[i]));
}

TEST(GoldenSizes, ReadmeTableIsTheCsvs)
{
    const std::string csv = readText(kCsvPath);
    ASSERT_FALSE(csv.empty()) << kCsvPath << " is missing";
    const std::string readme = readText(kReadmePath);
    // Puts the table the CSV calls for into the README as it stands. The text outside the markers
    // is the same on both sides, so a difference can only lie in the table; nothing is packed
    // here.
    const std::string expected = readmeWith(readme, readmeTable(parseCsv(csv)));
    ASSERT_FALSE(expected.empty()) << "README.md lacks the golden table's markers";
    EXPECT_EQ(readme, expected) << "the README's size table differs from " << kCsvPath
                                << " (CHIPCRUSH_WRITE_GOLDEN=1 rewrites it)";
}

}  // namespace
}  // namespace chipcrush::test
