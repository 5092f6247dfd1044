// list_directory, search_files and file_info.
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

namespace fs = std::filesystem;
using base::json::FreeValue;
using testing::json_string;
using testing::result_text;
using testing::run_tool;
using testing::structured;
using testing::TempTree;

class FilesystemListing : public ::testing::Test {
 protected:
  std::string args(const fs::path& path, std::string_view more = "") const {
    std::string out = R"({"path":)" + json_string(path.native());
    if (!more.empty()) out += "," + std::string(more);
    return out + "}";
  }
  // The match paths of a search, relative to the tree, in the order found.
  std::vector<std::string> found(const std::string& out) const {
    std::vector<std::string> paths;
    const FreeValue s = structured(out);
    for (const auto& m : s["matches"]) {
      std::string p = m["path"].get<std::string>();
      paths.push_back(p.substr(tree_.root().native().size() + 1));
    }
    return paths;
  }
  TempTree tree_;
};

TEST_F(FilesystemListing, ListDirectorySortsFoldersFirstIgnoringLetterCase) {
  tree_.write("b", "bb");
  tree_.write(".h", "hidden");
  fs::create_directory(tree_ / "A");
  tree_.write("a", "a");
  ASSERT_EQ(::utimes((tree_ / "a").c_str(), nullptr), 0);
  const std::string out = run_tool("list_directory", args(tree_.root()));
  EXPECT_EQ(result_text(out), "A/\na (1 B)\nb (2 B)");
  auto s = structured(out);
  EXPECT_EQ(s["total"], 3);
  EXPECT_EQ(s["truncated"], false);
  EXPECT_EQ(s["path"], tree_.root().native());
  ASSERT_EQ(s["entries"].size(), 3u);
  EXPECT_EQ(s["entries"][0]["kind"], "dir");
  struct stat st {};
  ASSERT_EQ(::stat((tree_ / "a").c_str(), &st), 0);
  EXPECT_EQ(base::json::compact(s["entries"][1]), R"({"kind":"file","modified_unix":)" +
                                               std::to_string(st.st_mtim.tv_sec) +
                                               R"(,"name":"a","size":1})");

  const std::string all =
      run_tool("list_directory", args(tree_.root(), R"("include_hidden":true)"));
  EXPECT_EQ(result_text(all), "A/\n.h (6 B)\na (1 B)\nb (2 B)");
}

TEST_F(FilesystemListing, ListDirectoryBoundsLinksAndErrors) {
  for (int i = 0; i < 3; ++i) tree_.write("f" + std::to_string(i), "");
  const std::string one = run_tool("list_directory", args(tree_.root(), R"("max_entries":0)"));
  EXPECT_EQ(result_text(one), "f0 (0 B)");
  EXPECT_EQ(structured(one)["total"], 3);
  EXPECT_EQ(structured(one)["truncated"], true);

  // A link is listed as itself, with its own size, even when it points to a folder.
  TempTree other;
  fs::create_symlink(tree_.root(), other / "to-dir");
  auto entry = structured(run_tool("list_directory", args(other.root())))["entries"][0];
  EXPECT_EQ(entry["kind"], "symlink");
  EXPECT_EQ(entry["size"], tree_.root().native().size());

  const fs::path file = tree_ / "f0";
  EXPECT_EQ(result_text(run_tool("list_directory", args(file))),
            "cannot read directory " + file.native() + ": Not a directory (os error 20)");
  TempTree empty;
  EXPECT_EQ(
      run_tool("list_directory", args(empty.root())),
      R"({"content":[{"text":"","type":"text"}],"isError":false,"structuredContent":{"entries":[],"path":)" +
          json_string(empty.root().native()) + R"(,"total":0,"truncated":false}})");
}

TEST_F(FilesystemListing, SearchSkipsDependencyBuildAndVersionFoldersButNotTheirNames) {
  tree_.write("src/main.rs", "fn main() {}\n");
  tree_.write("node_modules/pkg/main.rs", "");
  tree_.write("target/debug/main.rs", "");
  tree_.write(".git/main.rs", "");
  tree_.write("src/target", "a file named target");
  tree_.write(".config/main.rs", "");
  tree_.write(".main.rs", "");
  auto paths = found(run_tool("search_files", args(tree_.root(), R"("name_pattern":"main")")));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".config/main.rs", ".main.rs", "src/main.rs"}));
  auto targets = found(run_tool("search_files", args(tree_.root(), R"("name_pattern":"target")")));
  EXPECT_EQ(targets, (std::vector<std::string>{"src/target"}));
}

TEST_F(FilesystemListing, SearchNamePatterns) {
  struct Case {
    std::string pattern;
    std::string name;
    bool case_sensitive;
    bool matches;
  };
  const Case cases[] = {
      {"*.TXT", "notes.txt", false, true},
      {"*.TXT", "notes.txt", true, false},
      {"ote", "notes.txt", true, true},  // a substring anywhere
      {"*", "anything", true, true},
      {"a*a", "a", true, false},  // prefix and suffix may not share the letter
      {"a*a", "aa", true, true},
      {"n*s*t", "notes.txt", true, true},
      {"n*x", "notes.txt", true, false},
      {"*s.t*", "notes.txt", true, true},
      {"t*", "notes.txt", true, false},  // anchored at the start
      {"**o**", "notes.txt", true, true},
      {"  note  ", "notes.txt", true, true},  // surrounding white space is removed
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.write(c.name, "");
    const std::string more = R"("name_pattern":)" + json_string(c.pattern) +
                             R"(,"case_sensitive":)" + (c.case_sensitive ? "true" : "false");
    auto paths = found(run_tool("search_files", args(tree.root(), more)));
    EXPECT_EQ(paths.size(), c.matches ? 1u : 0u) << c.pattern << " on " << c.name;
  }
}

TEST_F(FilesystemListing, SearchContentReportsLinesWithPreviews) {
  const std::string long_line = "Needle " + std::string(300, 'x');
  tree_.write("a.txt", "first\r\nthe NEEDLE here\r\nnone\n" + long_line + "\nne\nedle\n");
  tree_.write("bin.dat", std::string("needle\0", 7));
  tree_.write("huge.txt", "needle" + std::string(2097152, ' '));
  const std::string out =
      run_tool("search_files", args(tree_.root(), R"("content_query":"needle")"));
  auto s = structured(out);
  ASSERT_EQ(s["matches"].size(), 2u) << out;
  const std::string path = (tree_ / "a.txt").native();
  EXPECT_EQ(base::json::compact(s["matches"][0]),
            R"({"line":2,"path":)" + json_string(path) + R"(,"preview":"the NEEDLE here"})");
  EXPECT_EQ(s["matches"][1]["line"], 4);
  EXPECT_EQ(s["matches"][1]["preview"], long_line.substr(0, 240));
  EXPECT_TRUE(
      result_text(out).starts_with(path + ":2: the NEEDLE here\n" + path + ":4: Needle xx"));
  EXPECT_EQ(s["visited"], 3);
  EXPECT_EQ(s["truncated"], false);
  EXPECT_EQ(s["root"], tree_.root().native());

  // Case-sensitive: only the exact letters; a query does not run across a line end.
  auto exact = structured(run_tool(
      "search_files", args(tree_.root(), R"("content_query":"Needle","case_sensitive":true)")));
  EXPECT_EQ(exact["matches"].size(), 1u);
  auto across =
      structured(run_tool("search_files", args(tree_.root(), R"("content_query":"ne\nedle")")));
  EXPECT_EQ(across["matches"].size(), 0u);
}

TEST_F(FilesystemListing, SearchContentPreviewCountsCharacters) {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "é";
  tree_.write("u.txt", "x" + line + "\n");
  auto s = structured(run_tool("search_files", args(tree_.root(), R"("content_query":"X")")));
  ASSERT_EQ(s["matches"].size(), 1u);
  EXPECT_EQ(s["matches"][0]["preview"], "x" + line.substr(0, 239 * 2));
  // A space is a query of its own.
  tree_.write("s.txt", "a b\nab\n");
  auto spaced = structured(run_tool("search_files", args(tree_.root(), R"("content_query":" ")")));
  ASSERT_EQ(spaced["matches"].size(), 1u);
  EXPECT_EQ(spaced["matches"][0]["line"], 1);
}

TEST_F(FilesystemListing, SearchLimits) {
  for (int i = 0; i < 5; ++i) tree_.write("d/f" + std::to_string(i) + ".txt", "hit\nhit\n");
  tree_.write("d/deeper/g.txt", "hit");
  // Results: the walk stops as soon as max_results matches are gathered.
  auto two = structured(
      run_tool("search_files", args(tree_.root(), R"("content_query":"hit","max_results":2)")));
  EXPECT_EQ(two["matches"].size(), 2u);
  EXPECT_EQ(two["matches"][0]["path"], two["matches"][1]["path"]);
  EXPECT_EQ(two["truncated"], true);
  auto exact = structured(
      run_tool("search_files", args(tree_.root(), R"("name_pattern":"*","max_results":6)")));
  EXPECT_EQ(exact["matches"].size(), 6u);
  EXPECT_EQ(exact["truncated"], true);  // reached exactly by the last file of the tree

  // Depth: 0 examines only the root's own entries.
  auto flat = structured(
      run_tool("search_files", args(tree_.root(), R"("name_pattern":"*","max_depth":0)")));
  EXPECT_EQ(flat["matches"].size(), 0u);
  EXPECT_EQ(flat["visited"], 1);
  auto one = structured(
      run_tool("search_files", args(tree_.root(), R"("name_pattern":"*","max_depth":1)")));
  EXPECT_EQ(one["matches"].size(), 5u);
}

TEST_F(FilesystemListing, SearchStopsAfterFiveThousandEntries) {
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 1000; ++i)
      tree_.write("d" + std::to_string(d) + "/" + std::to_string(i), "");
  }
  tree_.write("d0/0", "the only match");
  auto s = structured(run_tool("search_files", args(tree_.root(), R"("content_query":"only")")));
  EXPECT_EQ(s["visited"], 5001);
  EXPECT_EQ(s["truncated"], true);
}

TEST_F(FilesystemListing, SearchPassesOverLinksAndMissingRoots) {
  TempTree outside;
  outside.write("secret.txt", "hit");
  fs::create_symlink(outside.root(), tree_ / "linked-dir");
  fs::create_symlink(outside / "secret.txt", tree_ / "linked.txt");
  auto s = structured(run_tool("search_files", args(tree_.root(), R"("content_query":"hit")")));
  EXPECT_EQ(s["matches"].size(), 0u);
  EXPECT_EQ(s["visited"], 2);

  const fs::path file = tree_.write("plain.txt", "hit");
  for (const fs::path& root : {tree_ / "missing", file}) {
    EXPECT_EQ(
        base::json::compact(structured(run_tool("search_files", args(root, R"("name_pattern":"x")")))),
        R"({"matches":[],"root":)" + json_string(root.native()) +
            R"(,"truncated":false,"visited":0})");
  }
  EXPECT_EQ(result_text(run_tool("search_files",
                                 args(tree_.root(), R"("name_pattern":" \t","content_query":"")"))),
            "provide at least one of name_pattern or content_query");
}

TEST_F(FilesystemListing, FileInfo) {
  const fs::path file = tree_.write("f.txt", "12345");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const std::string out = run_tool("file_info", args(file));
  auto s = structured(out);
  EXPECT_EQ(result_text(out), base::json::compact(s));
  EXPECT_EQ(s["kind"], "file");
  EXPECT_EQ(s["size"], 5);
  EXPECT_EQ(s["readonly"], true);
  EXPECT_EQ(s["canonical_path"], fs::canonical(file).native());
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(structured(run_tool("file_info", args(file)))["readonly"], false);

  // Through a link: the link's kind, the target's size.
  fs::create_symlink(file, tree_ / "link");
  auto linked = structured(run_tool("file_info", args(tree_ / "link")));
  EXPECT_EQ(linked["kind"], "symlink");
  EXPECT_EQ(linked["size"], 5);

  const fs::path dangling = tree_ / "dangling";
  fs::create_symlink("nowhere-at-all", dangling);
  auto d = structured(run_tool("file_info", args(dangling)));
  EXPECT_EQ(d["kind"], "symlink");
  EXPECT_EQ(d["size"], std::string("nowhere-at-all").size());
  EXPECT_TRUE(d["canonical_path"].is_null());
  EXPECT_TRUE(d.contains("canonical_path"));

  const fs::path missing = tree_ / "missing";
  EXPECT_EQ(run_tool("file_info", args(missing)),
            R"({"content":[{"text":"not found: )" + missing.native() +
                R"(","type":"text"}],"isError":false,"structuredContent":{"exists":false,"path":)" +
                json_string(missing.native()) + "}}");
  const fs::path below = file / "x";
  EXPECT_EQ(result_text(run_tool("file_info", args(below))),
            "cannot stat " + below.native() + ": Not a directory (os error 20)");
  EXPECT_EQ(structured(run_tool("file_info", args(tree_.root())))["kind"], "dir");
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
