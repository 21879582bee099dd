// The source folders form layers: each deliverable's top folder over its
// inner folders over common/ over platform/. A file includes only from its
// own folder, a folder below it, or a sibling folder that does not include
// it back (directly or round a longer cycle), and never from another
// deliverable. The public J2534 headers (include/j2534) and system headers
// may be included from anywhere. The box simulator shares no code with the
// deliverables, so that a fault in their codecs cannot hide in it. In the
// 05.00 library no base class reaches, through includes, a class derived
// from it (its factory is passed in instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct SourceFile {
    std::string Path;  // relative to the tree's root, '/' separated
    std::string Text;
};

// One node of the folder graph. Folders not named here are no layer
// (tests, tools, examples) and are not checked.
struct Layer {
    std::string Folder;       // prefix of the paths it holds
    std::string Deliverable;  // "" for the layers every deliverable shares
    int Rank;                 // a folder includes only from ranks <= its own
    bool SplitBySubfolder;    // each direct subfolder is a node of its own, below
                              // the node of the files directly in the folder
    bool Alone = false;       // includes from no other layer at all
};

const std::vector<Layer> kLayers = {
    {"platform", "", 0, false},
    {"common", "", 1, false},
    {"Src", "Pelloran32", 2, true},
    {"Vantrel", "Pelloran32", 3, false},
    {"passthru0500", "Pelloran32_5.0", 2, true},
    {"Kestrune", "Pelloran", 2, true},
    {"tools/boxsim", "boxsim", 2, false, true},
};

struct Node {
    std::string Name;  // "Src/J2534", "common", ...
    const Layer* Of = nullptr;
};

// The node that holds `path`, if any.
std::optional<Node> NodeOf(const std::string& path) {
    for (const Layer& layer : kLayers) {
        const std::string prefix = layer.Folder + "/";
        if (path.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (!layer.SplitBySubfolder)
            return Node{layer.Folder, &layer};
        const std::size_t slash = path.find('/', prefix.size());
        if (slash == std::string::npos)
            return Node{layer.Folder, &layer};
        return Node{path.substr(0, slash), &layer};
    }
    return std::nullopt;
}

// The paths a file includes, as written.
std::vector<std::string> IncludesOf(const std::string& text) {
    static const std::regex kInclude(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, kInclude))
            found.push_back(m[1]);
    }
    return found;
}

// Every broken rule, one line each; empty when the files keep the layers.
std::vector<std::string> LayerFaults(const std::vector<SourceFile>& files) {
    std::set<std::string> paths;
    for (const SourceFile& f : files)
        paths.insert(f.Path);

    std::vector<std::string> faults;
    std::map<std::string, std::set<std::string>> edges;  // node -> nodes it includes from
    std::map<std::pair<std::string, std::string>, std::string> example;
    for (const SourceFile& f : files) {
        const std::optional<Node> from = NodeOf(f.Path);
        if (!from)
            continue;
        const std::string dir = f.Path.substr(0, f.Path.rfind('/') + 1);
        for (const std::string& included : IncludesOf(f.Text)) {
            // A path beside the including file is that file's own folder.
            std::string target = included;
            if (paths.count(dir + included) != 0)
                target = dir + included;
            const std::optional<Node> to = NodeOf(target);
            if (!to || to->Name == from->Name)
                continue;
            const std::string where = f.Path + " includes \"" + included + "\"";
            if (from->Of->Alone) {
                faults.push_back(where + ": the simulator shares no code");
            } else if (to->Of->Rank > from->Of->Rank ||
                       (to->Of == from->Of && to->Name == to->Of->Folder && from->Name != from->Of->Folder)) {
                faults.push_back(where + ": a folder above its own");
            } else if (!to->Of->Deliverable.empty() && to->Of->Deliverable != from->Of->Deliverable) {
                faults.push_back(where + ": another deliverable's folder");
            } else {
                edges[from->Name].insert(to->Name);
                example.emplace(std::make_pair(from->Name, to->Name), where);
            }
        }
    }

    // Cycles among the remaining includes: a depth-first walk that reports
    // each back edge with the path it closes.
    std::map<std::string, int> state;  // 0 new, 1 on the walk's path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        for (const std::string& next : edges[node]) {
            if (state[next] == 1) {
                std::string cycle;
                for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at)
                    cycle += *at + " -> ";
                faults.push_back("cycle " + cycle + next + " (" + example[{node, next}] + ")");
            } else if (state[next] == 0) {
                visit(next);
            }
        }
        path.pop_back();
        state[node] = 2;
    };
    for (const auto& [node, targets] : edges) {
        if (state[node] == 0)
            visit(node);
    }
    return faults;
}

// ---- Bases and the classes derived from them ----

// A header and its source file are one unit: "a/B.h" and "a/B.cpp" are "a/B".
std::string UnitOf(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos || dot < path.rfind('/') + 1 ? path : path.substr(0, dot);
}

// The classes a file declares with a body, each with the names its base
// clause mentions: "class X : public Y<Z> {" gives X -> {Y, Z}.
std::map<std::string, std::set<std::string>> ClassesOf(const std::string& text) {
    static const std::regex kClass(R"(\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?(:[^{;]*)?\{)");
    static const std::regex kName(R"(\b[A-Za-z_]\w*\b)");
    static const std::set<std::string> kKeywords = {"public", "protected", "private", "virtual", "std"};
    std::map<std::string, std::set<std::string>> classes;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), kClass); m != std::sregex_iterator(); ++m) {
        std::set<std::string>& bases = classes[(*m)[1]];
        const std::string clause = (*m)[2];
        for (auto n = std::sregex_iterator(clause.begin(), clause.end(), kName); n != std::sregex_iterator();
             ++n) {
            if (kKeywords.count(n->str()) == 0)
                bases.insert(n->str());
        }
    }
    return classes;
}

// What `from` leads to along `edges`, in one or more steps.
std::set<std::string> Reachable(std::map<std::string, std::set<std::string>>& edges,
                                const std::string& from) {
    std::set<std::string> reached;
    std::vector<std::string> todo(edges[from].begin(), edges[from].end());
    while (!todo.empty()) {
        const std::string next = todo.back();
        todo.pop_back();
        if (reached.insert(next).second)
            todo.insert(todo.end(), edges[next].begin(), edges[next].end());
    }
    return reached;
}

// Among the files under `folder`: every unit that declares a class and
// reaches, through the includes of those files, a unit that declares a class
// derived from it (directly or through others), one line each.
std::vector<std::string> BaseReachesDerivedFaults(const std::vector<SourceFile>& files,
                                                  const std::string& folder) {
    std::set<std::string> paths;
    for (const SourceFile& f : files) {
        if (f.Path.compare(0, folder.size(), folder) == 0)
            paths.insert(f.Path);
    }
    std::map<std::string, std::set<std::string>> includes;    // unit -> units it includes
    std::map<std::string, std::set<std::string>> declaredIn;  // class -> units
    std::map<std::string, std::set<std::string>> derived;     // class -> classes naming it as a base
    for (const SourceFile& f : files) {
        if (paths.count(f.Path) == 0)
            continue;
        const std::string unit = UnitOf(f.Path);
        const std::string dir = f.Path.substr(0, f.Path.rfind('/') + 1);
        for (const std::string& included : IncludesOf(f.Text)) {
            const std::string target = paths.count(dir + included) != 0 ? dir + included : included;
            if (paths.count(target) != 0 && UnitOf(target) != unit)
                includes[unit].insert(UnitOf(target));
        }
        for (const auto& [name, bases] : ClassesOf(f.Text)) {
            declaredIn[name].insert(unit);
            for (const std::string& base : bases)
                derived[base].insert(name);
        }
    }
    std::vector<std::string> faults;
    for (const auto& [base, units] : declaredIn) {
        const std::set<std::string> descendants = Reachable(derived, base);
        for (const std::string& unit : units) {
            const std::set<std::string> reached = Reachable(includes, unit);
            for (const std::string& child : descendants) {
                for (const std::string& childUnit : declaredIn[child]) {
                    if (childUnit != unit && reached.count(childUnit) != 0)
                        faults.push_back(unit + " (" + base + ") reaches " + childUnit + " (" + child + ")");
                }
            }
        }
    }
    return faults;
}

std::vector<SourceFile> TreeFiles(const fs::path& root) {
    std::vector<SourceFile> files;
    for (const Layer& layer : kLayers) {
        if (!fs::is_directory(root / layer.Folder))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / layer.Folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".c"))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            files.push_back({fs::relative(entry.path(), root).generic_string(), text.str()});
        }
    }
    return files;
}

TEST(FolderLayers, SourceTreeKeepsItsLayers) {
    const std::vector<SourceFile> files = TreeFiles(PELLORAN_SOURCE_DIR);
    ASSERT_GT(files.size(), 100u) << "no sources under " << PELLORAN_SOURCE_DIR;
    const std::vector<std::string> faults = LayerFaults(files);
    std::string all;
    for (const std::string& fault : faults)
        all += fault + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

TEST(FolderLayers, ChannelBasesReachNoDerivedClass) {
    const std::vector<SourceFile> files = TreeFiles(PELLORAN_SOURCE_DIR);
    const std::vector<std::string> faults = BaseReachesDerivedFaults(files, "passthru0500/");
    std::string all;
    for (const std::string& fault : faults)
        all += fault + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

TEST(FolderLayers, BaseThatMakesItsChildrenItselfIsFound) {
    const std::vector<SourceFile> tree = {
        {"lib/Base.h", "class Base {\n};"},
        {"lib/Base.cpp", "#include \"lib/Base.h\"\n#include \"lib/Factory.h\""},
        {"lib/Factory.h", ""},
        {"lib/Factory.cpp", "#include \"lib/Factory.h\"\n#include \"Child.h\""},
        {"lib/Child.h", "#include \"lib/Base.h\"\nclass Child final : public Base {\n};"},
        {"lib/Grandchild.h",
         "#include \"lib/Child.h\"\ntemplate <class T> class Mixin : public T {};\n"
         "class Grandchild : public Mixin<Child> {\n};"},
        {"lib/Other.cpp", "#include \"lib/Base.h\"\n#include \"lib/Child.h\"\n#include \"lib/Grandchild.h\""},
        {"elsewhere/Base.cpp", "#include \"lib/Child.h\""},
    };
    EXPECT_EQ(BaseReachesDerivedFaults(tree, "lib/"),
              (std::vector<std::string>{"lib/Base (Base) reaches lib/Child (Child)"}));

    std::vector<SourceFile> passedIn = tree;
    passedIn[1].Text = "#include \"lib/Base.h\"";  // the factory is passed in, not included
    EXPECT_TRUE(BaseReachesDerivedFaults(passedIn, "lib/").empty());
}

struct TreeCase {
    const char* name;
    std::vector<SourceFile> files;
    std::vector<std::string> faultsStartingWith;
};
void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.name;
}

class FolderLayersCheck : public testing::TestWithParam<TreeCase> {};

TEST_P(FolderLayersCheck, FindsEveryBrokenRule) {
    const TreeCase& c = GetParam();
    std::vector<std::string> faults = LayerFaults(c.files);
    ASSERT_EQ(faults.size(), c.faultsStartingWith.size()) << (faults.empty() ? "" : faults[0]);
    std::sort(faults.begin(), faults.end());
    for (std::size_t i = 0; i < faults.size(); ++i)
        EXPECT_EQ(faults[i].rfind(c.faultsStartingWith[i], 0), 0u) << faults[i];
}

INSTANTIATE_TEST_SUITE_P(
    Trees, FolderLayersCheck,
    testing::Values(
        TreeCase{"DownwardAndSidewaysOneWay",
                 {{"Vantrel/A.cpp", "#include \"Src/J2534/B.h\"\n#include \"j2534/j2534_v0404.h\""},
                  {"Src/J2534/B.h", "#include \"Src/Nio/C.h\"\n#include \"B2.h\"\n#include <map>"},
                  {"Src/J2534/B2.h", ""},
                  {"Src/Nio/C.h", "#include \"common/D.h\""},
                  {"common/D.h", "  #  include <platform/E.h>"},
                  {"platform/E.h", ""}},
                 {}},
        TreeCase{"UpwardIncludes",
                 {{"Src/J2534/B.h", "#include \"Vantrel/A.h\""},
                  {"common/D.h", "#include \"Src/Nio/C.h\""},
                  {"platform/E.h", "#include \"common/D.h\""}},
                 {"Src/J2534/B.h includes \"Vantrel/A.h\": a folder above",
                  "common/D.h includes \"Src/Nio/C.h\": a folder above",
                  "platform/E.h includes \"common/D.h\": a folder above"}},
        TreeCase{"OtherDeliverable",
                 {{"passthru0500/device/A.cpp", "#include \"Src/J2534/B.h\""},
                  {"Kestrune/task/A.cpp", "#include \"passthru0500/base/B.h\""}},
                 {"Kestrune/task/A.cpp includes \"passthru0500/base/B.h\": another deliverable",
                  "passthru0500/device/A.cpp includes \"Src/J2534/B.h\": another deliverable"}},
        TreeCase{"SimulatorSharesNothing",
                 {{"tools/boxsim/Sim.cpp", "#include \"common/D.h\"\n#include \"tools/boxsim/Frame.h\""},
                  {"tools/boxsim/Frame.h", ""},
                  {"Src/J2534/B.cpp", "#include \"tools/boxsim/Frame.h\""}},
                 {"Src/J2534/B.cpp includes \"tools/boxsim/Frame.h\": another deliverable",
                  "tools/boxsim/Sim.cpp includes \"common/D.h\": the simulator shares no code"}},
        TreeCase{"CycleOfThreeSiblings",
                 {{"Src/J2534/A.h", "#include \"Src/DiagPlatform/B.h\""},
                  {"Src/DiagPlatform/B.h", "#include \"Src/Nio/C.h\""},
                  {"Src/Nio/C.h", "#include \"Src/J2534/A.h\""}},
                 {"cycle Src/DiagPlatform -> Src/Nio -> Src/J2534 -> Src/DiagPlatform"}},
        TreeCase{"ProgramOverItsSubfolders",
                 {{"Kestrune/main.cpp", "#include \"DlgUpg.h\"\n#include \"Kestrune/ui/gtk/Gtk.h\""},
                  {"Kestrune/DlgUpg.h", "#include \"Kestrune/task/A.h\"\n#include \"Kestrune/ui/W.h\""},
                  {"Kestrune/task/A.h", "#include \"Kestrune/session/B.h\"\n#include \"Kestrune/utils/U.h\""},
                  {"Kestrune/ui/gtk/Gtk.h", "#include \"Kestrune/ui/W.h\""},
                  {"Kestrune/ui/W.h", "#include \"Kestrune/utils/U.h\""},
                  {"Kestrune/session/B.h", ""},
                  {"Kestrune/utils/U.h", ""}},
                 {}},
        TreeCase{"SubfolderReachesTheProgramOrABackwardSibling",
                 {{"Kestrune/DlgUpg.h", "#include \"Kestrune/scanner/S.h\""},
                  {"Kestrune/ui/W.h", "#include \"Kestrune/DlgUpg.h\""},
                  {"Kestrune/scanner/S.h", "#include \"Kestrune/session/B.h\""},
                  {"Kestrune/session/B.h", "#include \"Kestrune/scanner/S.h\""}},
                 {"Kestrune/ui/W.h includes \"Kestrune/DlgUpg.h\": a folder above",
                  "cycle Kestrune/scanner -> Kestrune/session -> Kestrune/scanner"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
