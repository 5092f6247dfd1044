// Differential test: every input of the corpus goes through our parser and through Node's
// built-in URL (tools/peers/url-oracle.js, run as a child process); the two must agree on
// success or failure and, field by field, on every URL they produce.
#include "base/testing/tree.h"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url/url.h"

namespace {

using nlohmann::json;
using kesu::base::url::Url;

const std::string kSource = kesu::testing::source_dir();
const std::string kCorpus = kSource + "/libs/base/url/integration/url_corpus.json";
const std::string kOracle = kSource + "/tools/peers/url-oracle.js";

// Runs `node oracle corpus` with a fixed environment and returns its standard output.
std::string run_oracle() {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string node = "node", script = kOracle, corpus = kCorpus;
  char* argv[] = {node.data(), script.data(), corpus.data(), nullptr};
  std::string path = "PATH=/usr/local/bin:/usr/bin:/bin", lang = "LANG=C.UTF-8";
  char* envp[] = {path.data(), lang.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char chunk[65536];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
  }
  close(out[0]);
  return text;
}

json fields_of(const std::expected<Url, std::string>& url) {
  if (!url) return {{"ok", false}};
  auto optional_text = [](std::optional<std::string_view> text) -> json {
    return text ? json(std::string(*text)) : json(nullptr);
  };
  return {
      {"ok", true},
      {"href", url->href()},
      {"scheme", std::string(url->scheme())},
      {"username", std::string(url->username())},
      {"password", std::string(url->password())},
      {"host", optional_text(url->host())},
      {"port", url->port() ? json(*url->port()) : json(nullptr)},
      {"path", std::string(url->path())},
      {"query", optional_text(url->query())},
      {"fragment", optional_text(url->fragment())},
      {"origin", url->origin()},
  };
}

TEST(UrlAgainstNode, EveryCorpusInputParsesAsNodeParsesIt) {
  std::ifstream file(kCorpus);
  ASSERT_TRUE(file) << kCorpus;
  const json corpus = json::parse(file);
  const std::string oracle_text = run_oracle();
  ASSERT_FALSE(oracle_text.empty()) << "node did not run " << kOracle;
  const json expected = json::parse(oracle_text);
  ASSERT_EQ(expected.size(), corpus.size());

  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string input = corpus[i][0];
    json ours;
    if (corpus[i].size() > 1) {
      const auto base = Url::parse(corpus[i][1].get<std::string>());
      ours = base ? fields_of(Url::parse(input, *base)) : json{{"ok", false}};
    } else {
      ours = fields_of(Url::parse(input));
    }
    const json& theirs = expected[i];
    std::string differing;
    for (const auto& [field, value] : theirs.items()) {
      if (ours[field] != value) differing += " " + field;
    }
    if (!differing.empty()) {
      ADD_FAILURE() << corpus[i].dump() << " differs in" << differing << "\n  ours: " << ours.dump()
                    << "\n  node: " << theirs.dump();
    }
  }
}

}  // namespace
