// The filesystem job's dispatch and argument rules, and read_file, write_file and edit_file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "temp_tree.h"

namespace kesu::device_agent::builtin_connectors {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::json_string;
using testing::mode_of;
using testing::names_in;
using testing::read_bytes;
using testing::result_text;
using testing::run_tool;
using testing::structured;
using testing::TempTree;

constexpr std::size_t kCap = 2097152;

std::string error_json(std::string_view text) {
  return R"({"content":[{"text":)" + json_string(text) + R"(,"type":"text"}],"isError":true})";
}

class FilesystemFiles : public ::testing::Test {
 protected:
  std::string args(const fs::path& path, std::string_view more = "") const {
    std::string out = R"({"path":)" + json_string(path.native());
    if (!more.empty()) out += std::string(",") + std::string(more);
    return out + "}";
  }
  TempTree tree_;
};

TEST_F(FilesystemFiles, ReasonsAreOnlyForUnknownToolsAndMissingStrings) {
  const fs::path file = tree_.write("a.txt", "x");
  struct Case {
    std::string tool;
    std::string arguments;
    std::string want;
  };
  const Case cases[] = {
      {"Read_File", args(file), "reason: unknown filesystem tool 'Read_File'"},
      {"read_text", args(file), "reason: unknown filesystem tool 'read_text'"},
      {"read_file", "{}", "reason: missing or invalid string argument 'path'"},
      {"read_file", R"({"path":7})", "reason: missing or invalid string argument 'path'"},
      // Arguments that are not an object have no members at all.
      {"file_info", R"(["path"])", "reason: missing or invalid string argument 'path'"},
      {"write_file", args(file), "reason: missing or invalid string argument 'content'"},
      {"edit_file", args(file, R"("new_text":"b")"),
       "reason: missing or invalid string argument 'old_text'"},
      {"edit_file", args(file, R"("old_text":"x","new_text":null)"),
       "reason: missing or invalid string argument 'new_text'"},
      // A failed expansion is reported before a missing second argument.
      {"write_file", R"({"path":"  "})",
       error_json("path must be a non-empty string without NUL bytes")},
      {"edit_file", R"({"path":""})",
       error_json("path must be a non-empty string without NUL bytes")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_tool(c.tool, c.arguments), c.want) << c.tool << " " << c.arguments;
}

TEST_F(FilesystemFiles, ReadFileOfCrLfTextInTheHomeFolder) {
  tree_.write("t.txt", "a\r\nb\r\n\r\nc");
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", tree_.root().c_str(), 1);
  const std::string out =
      run_tool("read_file", R"({"path":"~/t.txt","start_line":0,"max_lines":2})");
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(out,
            R"({"content":[{"text":"a\nb","type":"text"}],"isError":false,"structuredContent":)"
            R"({"bytes_read":9,"path":)" +
                json_string((tree_ / "t.txt").native()) +
                R"(,"returned_lines":2,"start_line":1,"total_bytes":9,"truncated":true}})");
}

TEST_F(FilesystemFiles, ReadFileSlicesLinesAndReadsIntegerArgumentsStrictly) {
  struct Case {
    std::string content;
    std::string more;  // further arguments
    std::string text;
    std::uint64_t returned;
    std::uint64_t start_line;
    bool truncated;
  };
  const Case cases[] = {
      {"a\nb\nc\n", "", "a\nb\nc", 3, 1, false},    // no empty last line
      {"a\n\nb", "", "a\n\nb", 3, 1, false},        // two line feeds enclose an empty line
      {"", "", "", 0, 1, false},                    // an empty text has no lines
      {"a\r\r\nb\r", "", "a\r\nb\r", 2, 1, false},  // only one carriage return before a feed goes
      {"a\nb\nc", R"("start_line":2)", "b\nc", 2, 2, false},
      {"a\nb\nc", R"("start_line":9)", "", 0, 9, false},  // past the last line
      {"a\nb\nc", R"("max_lines":0)", "a", 1, 1, true},   // clamped to one line
      {"a\nb\nc", R"("start_line":2,"max_lines":2)", "b\nc", 2, 2, false},
      {"a\nb\nc\n", R"("max_lines":3)", "a\nb\nc", 3, 1, false},
      {"a\nb\nc", R"("max_lines":"1")", "a\nb\nc", 3, 1, false},  // a string is ignored
      {"a\nb\nc", R"("max_lines":1.0)", "a\nb\nc", 3, 1, false},  // so is a fraction
      {"a\nb\nc", R"("max_lines":1e0)", "a\nb\nc", 3, 1, false},  // and an exponent
      {"a\nb\nc", R"("start_line":-2)", "a\nb\nc", 3, 1, false},  // and a negative number
      {"a\nb\nc", R"("start_line":18446744073709551615,"max_lines":18446744073709551615)", "", 0,
       18446744073709551615u, false},
      {"abcdef\nx", R"("max_bytes":3)", "abc", 1, 1, true},  // the byte cap cut the file
      {"h\xC3\xA9llo", R"("max_bytes":2)", "h\xEF\xBF\xBD", 1, 1, true},  // a character cut in half
      {"ok\xFF\n", "", "ok\xEF\xBF\xBD", 1, 1, false},
      {"text\n\0after"s, R"("max_bytes":5)", "text", 1, 1, true},  // a NUL beyond the bytes read
  };
  for (const auto& c : cases) {
    const fs::path file = tree_.write("f.txt", c.content);
    const std::string out = run_tool("read_file", args(file, c.more));
    SCOPED_TRACE(c.more + " on content of " + std::to_string(c.content.size()) + " bytes");
    ASSERT_EQ(result_text(out), c.text) << out;
    auto s = structured(out);
    EXPECT_EQ(s["returned_lines"], c.returned);
    EXPECT_EQ(s["start_line"], c.start_line);
    EXPECT_EQ(s["truncated"], c.truncated);
    EXPECT_EQ(s["total_bytes"], c.content.size());
  }
}

// read_file cuts lines from the raw bytes and decodes only the lines it returns; the text must be
// what decoding the whole file first would give, for any mix of line ends and broken sequences.
TEST_F(FilesystemFiles, ReadFileSliceIsAsIfTheWholeFileWereDecodedFirst) {
  const char alphabet[] = {'a',    '\n',   '\r',   '\xC3', '\xA9', '\xE2',
                           '\x82', '\xAC', '\xF0', '\x9F', '\xFF', '\x80'};
  std::uint32_t state = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
      state = state * 1103515245u + 12345u;
      bytes += alphabet[(state >> 16) % sizeof alphabet];
    }
    // The reference: decode everything, split into lines, take lines 2 and 3.
    const std::string text = base::text::decode_utf8_lossy(bytes);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t feed = text.find('\n', at);
      std::string line = text.substr(at, feed == std::string::npos ? std::string::npos : feed - at);
      if (feed != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      at = feed == std::string::npos ? text.size() : feed + 1;
    }
    std::string want;
    for (std::size_t i = 1; i < lines.size() && i < 3; ++i) want += (i > 1 ? "\n" : "") + lines[i];

    const fs::path file = tree_.write("r.txt", bytes);
    ASSERT_EQ(result_text(run_tool("read_file", args(file, R"("start_line":2,"max_lines":2)"))),
              want)
        << "round " << round;
  }
}

TEST_F(FilesystemFiles, ReadFileCapsAtTwoMebibytes) {
  std::string big(3 * 1024 * 1024, 'x');
  for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  big[kCap - 1] = '\xC3';  // a two-byte character cut by the cap
  big[kCap] = '\xA9';
  const fs::path file = tree_.write("big.txt", big);
  const std::string out = run_tool("read_file", args(file));
  auto s = structured(out);
  EXPECT_EQ(s["bytes_read"], kCap);
  EXPECT_EQ(s["total_bytes"], big.size());
  EXPECT_EQ(s["truncated"], true);
  EXPECT_TRUE(result_text(out).ends_with("x\xEF\xBF\xBD"));
}

TEST_F(FilesystemFiles, ReadFileRefusals) {
  const fs::path folder = tree_ / "dir";
  fs::create_directory(folder);
  const fs::path fifo = tree_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path binary = tree_.write("bin", std::string("ab\0cd", 5));
  const fs::path missing = tree_ / "missing";
  const fs::path target = tree_.write("target.txt", "via link");
  fs::create_symlink(target, tree_ / "link");

  EXPECT_EQ(run_tool("read_file", args(folder)),
            error_json("not a regular file: " + folder.native()));
  // A FIFO is refused without waiting for a writer.
  EXPECT_EQ(run_tool("read_file", args(fifo)), error_json("not a regular file: " + fifo.native()));
  EXPECT_EQ(run_tool("read_file", args(binary)),
            error_json("binary file detected (5 bytes): " + binary.native()));
  EXPECT_EQ(
      run_tool("read_file", args(missing)),
      error_json("cannot stat " + missing.native() + ": No such file or directory (os error 2)"));
  EXPECT_EQ(result_text(run_tool("read_file", args(tree_ / "link"))), "via link");
}

TEST_F(FilesystemFiles, WriteFileCreatesReplacesAndAppends) {
  const fs::path file = tree_ / "out.txt";
  EXPECT_EQ(run_tool("write_file", args(file, R"("content":"héllo")")),
            R"({"content":[{"text":"wrote 6 bytes to )" + file.native() +
                R"(","type":"text"}],"isError":false,"structuredContent":{"append":false,)"
                R"("bytes_written":6,"path":)" +
                json_string(file.native()) + "}}");
  EXPECT_EQ(read_bytes(file), "héllo");
  EXPECT_EQ(structured(run_tool("write_file", args(file, R"("content":"")")))["bytes_written"], 0);
  EXPECT_EQ(read_bytes(file), "");
  const fs::path log = tree_ / "log.txt";
  for (int i = 0; i < 2; ++i) {
    auto out = run_tool("write_file", args(log, R"("content":"x\n","append":true)"));
    EXPECT_EQ(structured(out)["append"], true);
  }
  EXPECT_EQ(read_bytes(log), "x\nx\n");
  // Only the targets are left in the folder: no temporary file.
  EXPECT_EQ(names_in(tree_.root()), (std::vector<std::string>{"log.txt", "out.txt"}));
}

TEST_F(FilesystemFiles, WriteFileContentCap) {
  const fs::path file = tree_.write("cap.txt", "before");
  const std::string exact(kCap, 'a');
  EXPECT_FALSE(
      structured(run_tool("write_file", args(file, R"("content":")" + exact + "\""))).is_null());
  EXPECT_EQ(fs::file_size(file), kCap);
  tree_.write("cap.txt", "before");
  EXPECT_EQ(run_tool("write_file", args(file, R"("content":")" + exact + "b\"")),
            error_json("content exceeds maximum write limit of 2097152 bytes"));
  EXPECT_EQ(read_bytes(file), "before");
}

TEST_F(FilesystemFiles, WriteFileCreateDirs) {
  const fs::path file = tree_ / "a/b/c.txt";
  EXPECT_EQ(
      run_tool("write_file", args(file, R"("content":"x")")),
      error_json("cannot write " + file.native() + ": No such file or directory (os error 2)"));
  const mode_t old_mask = ::umask(022);
  EXPECT_FALSE(structured(run_tool("write_file", args(file, R"("content":"x","create_dirs":true)")))
                   .is_null());
  ::umask(old_mask);
  EXPECT_EQ(read_bytes(file), "x");
  EXPECT_EQ(mode_of(tree_ / "a/b"), 0755u);
  tree_.write("plain", "");
  EXPECT_EQ(run_tool("write_file", args(tree_ / "plain/x", R"("content":"x","create_dirs":true)")),
            error_json("cannot create parent directories: Not a directory (os error 20)"));
}

TEST_F(FilesystemFiles, ReplacingKeepsModeGroupAndLinks) {
  const mode_t old_mask = ::umask(027);
  const fs::path fresh = tree_ / "fresh.txt";
  (void)run_tool("write_file", args(fresh, R"("content":"x")"));
  EXPECT_EQ(mode_of(fresh), 0640u);  // 0666 less the umask
  ::umask(old_mask);

  const fs::path file = tree_.write("keep.txt", "one two");
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 0, 4321), 0);
  }
  const fs::path link = tree_ / "sub/link";
  fs::create_directories(link.parent_path());
  fs::create_symlink("../keep.txt", link);  // relative to the link's folder

  EXPECT_EQ(result_text(run_tool("edit_file", args(link, R"("old_text":"one","new_text":"1")"))),
            "replaced 1 occurrence(s) in " + link.native());
  EXPECT_EQ(result_text(run_tool("write_file", args(link, R"("content":"1 two three")"))),
            "wrote 11 bytes to " + link.native());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(file), "1 two three");
  EXPECT_EQ(mode_of(file), 0604u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(names_in(tree_.root()), (std::vector<std::string>{"fresh.txt", "keep.txt", "sub"}));
}

TEST_F(FilesystemFiles, WritesInPlaceWhereARenameWouldChangeWhatTheUserHas) {
  // A second hard link keeps seeing the content.
  const fs::path file = tree_.write("linked.txt", "old");
  fs::create_hard_link(file, tree_ / "other-name.txt");
  (void)run_tool("write_file", args(file, R"("content":"new")"));
  EXPECT_EQ(read_bytes(tree_ / "other-name.txt"), "new");

  // Another user's file keeps its owner.
  if (::geteuid() == 0) {
    const fs::path theirs = tree_.write("theirs.txt", "old");
    ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
    (void)run_tool("edit_file", args(theirs, R"("old_text":"old","new_text":"new")"));
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(read_bytes(theirs), "new");
  }

  // A name too long for a temporary name beside it.
  const fs::path long_name = tree_.write(std::string(250, 'n'), "old");
  EXPECT_EQ(
      structured(run_tool("write_file", args(long_name, R"("content":"new")")))["bytes_written"],
      3);
  EXPECT_EQ(read_bytes(long_name), "new");

  // A FIFO without a reader fails at once instead of blocking the job.
  const fs::path fifo = tree_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(
      run_tool("write_file", args(fifo, R"("content":"x")")),
      error_json("cannot write " + fifo.native() + ": No such device or address (os error 6)"));
  // With a reader, the content goes into the pipe.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  (void)run_tool("write_file", args(fifo, R"("content":"piped")"));
  char buffer[16] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 5);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));

  EXPECT_EQ(run_tool("write_file", args(tree_.root(), R"("content":"x")")),
            error_json("cannot write " + tree_.root().native() + ": Is a directory (os error 21)"));
}

TEST_F(FilesystemFiles, WritesInPlaceInAFolderWhereNoTemporaryFileMayBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(tree_.root().c_str(), 0755), 0);
  const fs::path file = tree_.write("theirs.txt", "old");  // in a folder only root may change
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto out = run_tool("write_file", args(file, R"("content":"new")"));
    ::_exit(out.find(R"("isError":false)") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_bytes(file), "new");
  EXPECT_EQ(names_in(tree_.root()), std::vector<std::string>{"theirs.txt"});
}

TEST_F(FilesystemFiles, EditFileReplacements) {
  struct Case {
    std::string content;
    std::string more;
    std::string want_file;  // empty: unchanged
    std::string want;       // result text
  };
  const std::string matched2 =
      "old_text matched 2 times; provide more surrounding context or pass replace_all: true";
  const Case cases[] = {
      {"a b a", R"("old_text":"a","new_text":"c")", "", matched2},
      {"a b a", R"("old_text":"a","new_text":"c","replace_all":"true")", "", matched2},
      {"a b a", R"("old_text":"a","new_text":"c","replace_all":true)", "c b c",
       "replaced 2 occurrence(s) in "},
      {"aaa", R"("old_text":"aa","new_text":"b","replace_all":true)", "ba",
       "replaced 1 occurrence(s) in "},  // occurrences do not overlap
      {"a-a", R"("old_text":"a","new_text":"aa","replace_all":true)", "aa-aa",
       "replaced 2 occurrence(s) in "},  // inserted text is not searched again
      {"same", R"("old_text":"same","new_text":"same")", "same", "replaced 1 occurrence(s) in "},
      {"keep cut keep", R"("old_text":" cut","new_text":"")", "keep keep",
       "replaced 1 occurrence(s) in "},
      {"Abc", R"("old_text":"abc","new_text":"x")", "", "old_text not found in file"},
      {"abc", R"("old_text":"","new_text":"x")", "", "old_text must not be empty"},
      {"ab\xFF", R"("old_text":"a","new_text":"x")", "", "file is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path file = tree_.write("e.txt", c.content);
    const std::string out = run_tool("edit_file", args(file, c.more));
    SCOPED_TRACE(c.more);
    const bool success = !c.want_file.empty();
    EXPECT_EQ(result_text(out), success ? c.want + file.native() : c.want);
    EXPECT_EQ(read_bytes(file), success ? c.want_file : c.content);
    if (success) {
      auto s = structured(out);
      EXPECT_EQ(s["bytes"], c.want_file.size());
      EXPECT_EQ(s["path"], file.native());
    }
  }
}

TEST_F(FilesystemFiles, EditFileSizeLimits) {
  std::string exact(kCap, 'a');
  exact.replace(0, 3, "<x>");
  const fs::path file = tree_.write("limit.txt", exact);
  EXPECT_EQ(structured(
                run_tool("edit_file", args(file, R"("old_text":"<x>","new_text":"<y>")")))["bytes"],
            kCap);
  EXPECT_EQ(run_tool("edit_file", args(file, R"("old_text":"<y>","new_text":"<yy>")")),
            error_json("edited file would exceed maximum size of 2097152 bytes"));
  EXPECT_EQ(read_bytes(file).substr(0, 3), "<y>");
  tree_.write("limit.txt", exact + "a");
  EXPECT_EQ(run_tool("edit_file", args(file, R"("old_text":"<x>","new_text":"")")),
            error_json("file exceeds maximum edit limit of 2097152 bytes"));
  EXPECT_EQ(run_tool("edit_file", args(tree_.root(), R"("old_text":"a","new_text":"")")),
            error_json("not a regular file: " + tree_.root().native()));
}

}  // namespace
}  // namespace kesu::device_agent::builtin_connectors
