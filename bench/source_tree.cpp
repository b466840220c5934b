/*
 * Generates a synthetic source tree on disk for the benchmarks and returns what it wrote: paths
 * and byte total of the files meant for review, and counts of the decoys. One table of language
 * kinds supplies folders, extensions and line templates, and one seeded generator makes the
 * choices, so kind, folder depth, size and text all come from a single stream of draws. The order
 * of those draws is therefore part of the result: adding, dropping or moving one changes what is
 * generated after it. Reviewed files are written first, then sources in folders to be skipped,
 * then files of other types.
 */
#include "bench/source_tree.h"

#include <array>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace fs = std::filesystem;

namespace bench {
namespace {

// SplitMix64: small, fast and the same everywhere.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
        // The addition wraps modulo 2^64, which is defined for unsigned types; as the step is odd,
        // the state visits every 64-bit value before repeating.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Gives 0 to bound - 1; a bound of 0 would divide by zero, so callers must pass at least 1.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
    // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53:
    // the result can be 0 but stays below 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  private:
    std::uint64_t state;
};

struct Kind {
    std::string_view extension;
    std::string_view base;  // folder below the root
    std::string_view comment;
    std::array<std::string_view, 6> lines;  // '#' stands for a number
    // Relative share of files; the weights in kKinds add up to 100, so each reads as a percentage.
    unsigned weight;
};

constexpr std::array<Kind, 9> kKinds = {{
    {".cpp",
     "src",
     "//",
     {"int compute_#(int value) { return value * # + #; }",
      "    for (std::size_t i = 0; i < items_#.size(); ++i) { total += items_#[i]; }",
      "    std::vector<int> buffer_#(#, 0);", "    if (state_# == nullptr) { return false; }",
      "static const char* kName# = \"entry #\";", "    auto handle_# = std::make_unique<Node>(#);"},
     30},
    {".h",
     "include/project",
     "//",
     {"struct Record# { int id = #; double weight = #.5; };", "int compute_#(int value);",
      "#define LIMIT_# #", "class Widget# { public: void draw(int x = #); };",
      "extern const char* kName#;", "using Index# = std::size_t;"},
     14},
    {".hpp",
     "include/project",
     "//",
     {"template <typename T> T clamp_#(T v) { return v < # ? # : v; }",
      "inline int twice_#(int v) { return 2 * v + #; }", "namespace detail# { int seed = #; }",
      "constexpr int kLimit# = #;", "struct Tag# {};", "using Map# = std::map<int, int>;"},
     6},
    {".c",
     "lib",
     "/*",
     {"static int table_#[#];", "int sum_#(const int* v, int n) { int s = #; return s; }",
      "    memset(buffer_#, 0, #);", "    if (fd_# < 0) return -#;", "#define FLAG_# (1u << #)",
      "    count_# += #;"},
     10},
    {".cc",
     "tools",
     "//",
     {"int main_#(int argc, char** argv) { return argc - #; }", "    std::cout << \"step #\\n\";",
      "    const auto limit_# = #;", "    values.push_back(#);", "    // step # of #",
      "    std::string label_# = \"#\";"},
     5},
    {".cs",
     "Assets/Scripts",
     "//",
     {"public class Behaviour# : MonoBehaviour { private int count = #; }",
      "    public async Task<int> LoadAsync#() { await Task.Delay(#); return #; }",
      "    var items# = new List<int> { #, # };", "    if (target# == null) { return; }",
      "    private readonly string name# = \"unit #\";",
      "    using var stream# = File.OpenRead(\"#\");"},
     12},
    {".php",
     "web",
     "//",
     {"function handler_#($request) { return $request['id'] + #; }",
      "    $rows_# = $db->query(\"SELECT * FROM t# WHERE id = #\");",
      "    echo htmlspecialchars($name_#);", "    if (!isset($_GET['p#'])) { return #; }",
      "    $total_# = array_sum([#, #]);", "    include __DIR__ . '/part#.php';"},
     10},
    {".lua",
     "scripts",
     "--",
     {"local function update_#(dt) return dt * # end", "    count_# = count_# + #",
      "local config_# = { limit = #, name = \"#\" }", "    for i = 1, # do total = total + i end",
      "    if not state_# then return # end", "setmetatable(obj_#, { __index = base# })"},
     8},
    {".lua",
     "addons/arena/lua/autorun",
     "--",
     {"hook.Add(\"Think\", \"tick#\", function() counter = counter + # end)",
      "net.Receive(\"msg#\", function(len, ply) local v = net.ReadInt(#) end)",
      "util.AddNetworkString(\"msg#\")", "    if not IsValid(ent#) then return # end",
      "local ENT_# = { Base = \"base_anim\", Health = # }",
      "    timer.Simple(#, function() print(\"done #\") end)"},
     5},
}};

// Four names per level and at most three levels below a language's base folder: some 700
// folders in all.
constexpr std::array<std::string_view, 4> kSubfolders = {"core", "net", "util", "detail"};

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open is caught here too, since the stream stays in its failed state through the
    // write.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// `size` bytes of code-like ASCII lines, unique through the header line.
std::string sourceText(const Kind& kind, std::size_t serial, std::size_t size, Random& random) {
    // The serial keeps texts distinct even if the random lines were to agree; the shard benchmark
    // relies on this, as it identifies a file by the digest of its message and stops on a
    // duplicate.
    std::string text = std::string(kind.comment) + " generated source " + std::to_string(serial) +
                       (kind.comment == "/*" ? " */" : "") + "\n";
    while (text.size() < size) {
        for (const char c : kind.lines[random.below(kind.lines.size())]) {
            if (c == '#') {
                // Each '#' gets its own draw from 0 to 999, so "count_# = count_# + #" may become
                // "count_12 = count_845 + 3".
                text += std::to_string(random.below(1000));
            } else {
                text += c;
            }
        }
        text += '\n';
    }
    // The loop overshoots by up to a line, so the text is cut to the exact size and its last
    // character replaced by a newline, which may leave the final line incomplete. The size must be
    // above 0 for back(), and long enough to keep the header whole; pickSize gives at least 200.
    text.resize(size);
    text.back() = '\n';
    return text;
}

}  // namespace

SourceTree writeSourceTree(const fs::path& root, std::size_t count, SizeSpread spread,
                           std::uint64_t seed) {
    // Files left from an earlier run would mix with the new ones and make the returned counts
    // wrong.
    if (fs::exists(root)) {
        throw std::runtime_error(root.string() + " exists already");
    }
    Random random(seed);
    unsigned totalWeight = 0;
    for (const Kind& kind : kKinds) {
        totalWeight += kind.weight;
    }
    const auto pickKind = [&]() -> const Kind& {
        // Walks the table, subtracting weights until the ticket falls inside one: 47 becomes 17
        // after .cpp (30), then 3 after .h (14), which is below 6 and picks .hpp.
        unsigned ticket = static_cast<unsigned>(random.below(totalWeight));
        for (const Kind& kind : kKinds) {
            if (ticket < kind.weight) {
                return kind;
            }
            ticket -= kind.weight;
        }
        // Not reached, because the ticket starts below the sum of the weights; it gives the lambda
        // a return on every path.
        return kKinds.front();
    };
    const auto pickSize = [&] {
        const double unit = random.unit();
        switch (spread) {
            case SizeSpread::Uniform:
                return static_cast<std::size_t>(200.0 + (40000.0 - 200.0) * unit);
            case SizeSpread::Logarithmic:
                // Equal steps of unit multiply the size equally: 0 gives 200 bytes, 0.5 about
                // 2828, and values near 1 approach 40000, so small files dominate.
                return static_cast<std::size_t>(200.0 * std::pow(200.0, unit));
            case SizeSpread::Small:
                break;
        }
        return static_cast<std::size_t>(700.0 + 600.0 * unit);
    };

    SourceTree tree;
    for (std::size_t i = 0; i < count; ++i) {
        const Kind& kind = pickKind();
        fs::path folder = root / kind.base;
        const std::size_t depth = random.below(4);  // zero to three below the base folder
        for (std::size_t level = 0; level < depth; ++level) {
            folder /= kSubfolders[random.below(kSubfolders.size())];
        }
        // The index makes the name unique across the tree and matches the file's position in
        // tree.reviewed.
        const fs::path path = folder / ("unit_" + std::to_string(i) + std::string(kind.extension));
        const std::size_t size = pickSize();
        writeFile(path, sourceText(kind, i, size, random));
        tree.reviewed.push_back(path);
        tree.reviewedBytes += size;
    }

    // Sources the walk must pass over, in folders it skips.
    const std::array<std::string_view, 4> skipped = {".git/objects/pack", "build/generated",
                                                     "cmake-build-debug/CMakeFiles",
                                                     "tools/rebuild/cache"};
    // One for every 20 reviewed files, rounded down: 2000 give 100, fewer than 20 give none.
    for (std::size_t i = 0; i < count / 20; ++i) {
        const Kind& kind = pickKind();
        const fs::path path = root / skipped[i % skipped.size()] /
                              ("skipped_" + std::to_string(i) + std::string(kind.extension));
        // Serials continue from count, so no header repeats one of a reviewed file.
        writeFile(path, sourceText(kind, count + i, pickSize(), random));
        ++tree.skippedFiles;
    }
    // Files that are not reviewed: documentation, build scripts, data.
    const std::array<std::string_view, 4> others = {"notes.md", "CMakeLists.txt", "data.json",
                                                    "module.o"};
    for (std::size_t i = 0; i < count / 20; ++i) {
        // Placed beside a randomly chosen reviewed file; the loop runs only when count is at least
        // 20, so the list is not empty here. The leading index keeps names apart when two land in
        // one folder.
        const fs::path path = tree.reviewed[random.below(tree.reviewed.size())].parent_path() /
                              (std::to_string(i) + "_" + std::string(others[i % others.size()]));
        writeFile(path, std::string(200 + random.below(4000), 'x'));
        ++tree.otherFiles;
    }
    return tree;
}

}  // namespace bench
