#include "oauth/state_folder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/errors.h"
#include "http/body.h"
#include "oauth/routes.h"

namespace brisk::oauth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kPass = "correct-horse-battery-staple-42";
constexpr const char* kRedirect = "http://127.0.0.1:4567/cb";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// The real file operations, one of which fails on demand.
class FlakyFiles : public StateFiles {
 public:
  std::string failAt;  // "create", "write", "sync", "close", "rename" or "syncFolder"
  int err = ENOSPC;

  void makeFolder(const std::string& dir) override { real_->makeFolder(dir); }
  std::optional<std::string> read(const std::string& path, std::size_t maxBytes) override {
    return real_->read(path, maxBytes);
  }
  int create(const std::string& path) override {
    fail("create", path);
    return real_->create(path);
  }
  void write(int fd, std::string_view bytes) override {
    fail("write", "the state file");
    real_->write(fd, bytes);
  }
  void sync(int fd) override {
    fail("sync", "the state file");
    real_->sync(fd);
  }
  void close(int fd) override {
    real_->close(fd);  // the descriptor is closed either way
    fail("close", "the state file");
  }
  void rename(const std::string& from, const std::string& to) override {
    fail("rename", from);
    real_->rename(from, to);
  }
  void syncFolder(const std::string& dir) override {
    fail("syncFolder", dir);
    real_->syncFolder(dir);
  }
  void remove(const std::string& path) override { real_->remove(path); }

 private:
  void fail(std::string_view step, const std::string& path) {
    if (failAt == step) throw SystemError(err, step, path);
  }
  std::shared_ptr<StateFiles> real_ = systemStateFiles();
};

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "gate-state-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file() const { return path + "/" + STATE_FILE_NAME; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// ---- the write path ----------------------------------------------------------

struct Failure {
  const char* step;
  bool newContentInPlace;  // the rename happened before the failure
};
void PrintTo(const Failure& f, std::ostream* os) { *os << f.step; }

class WritePath : public testing::TestWithParam<Failure> {};

TEST_P(WritePath, AFailingStepLeavesOneWholeFileAndNoLeftovers) {
  TempDir dir;
  put(dir.file(), "old state");
  FlakyFiles files;
  files.failAt = GetParam().step;
  try {
    replaceStateFile(files, dir.path, "new state");
    ADD_FAILURE() << "no failure reported";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ENOSPC);
  }
  EXPECT_EQ(slurp(dir.file()), GetParam().newContentInPlace ? "new state" : "old state");
  EXPECT_EQ(dir.names(), std::vector<std::string>{STATE_FILE_NAME});

  files.failAt.clear();
  replaceStateFile(files, dir.path, "newer state");
  EXPECT_EQ(slurp(dir.file()), "newer state");
  EXPECT_EQ(dir.names(), std::vector<std::string>{STATE_FILE_NAME});
}

INSTANTIATE_TEST_SUITE_P(StateFolder, WritePath,
                         testing::Values(Failure{"create", false}, Failure{"write", false}, Failure{"sync", false},
                                         Failure{"close", false}, Failure{"rename", false},
                                         Failure{"syncFolder", true}),
                         [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.step); });

// ---- opening at start ----------------------------------------------------------

struct Opening {
  TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<FlakyFiles> files = std::make_shared<FlakyFiles>();
  GateState state;
  std::int64_t now = 1'700'000'000'000;

  StateFolder::Opened open(std::string_view passphrase = kPass) {
    auto folder = std::make_shared<StateFolder>(io, dir.path, files);
    return folder->open(state, passphrase, [this] { return now; });
  }
  DecodedState onDisk(std::string_view passphrase = kPass) {
    return decodeStateFile(slurp(dir.file()), passphrase, now);
  }
};

TEST(StateFolderOpen, AnEmptyFolderGetsASealedFileAtOnce) {
  Opening o;
  auto opened = o.open();
  EXPECT_TRUE(opened.usable);
  EXPECT_NE(opened.line.find("no saved clients or grants yet"), std::string::npos) << opened.line;
  EXPECT_EQ(o.onDisk().outcome, DecodedState::Outcome::Restored);
  EXPECT_EQ(fs::status(o.dir.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StateFolderOpen, AMissingFolderIsMadeForTheOwnerAlone) {
  Opening o;
  std::string inner = o.dir.path + "/state";
  auto folder = std::make_shared<StateFolder>(o.io, inner, o.files);
  EXPECT_TRUE(folder->open(o.state, kPass, [&] { return o.now; }).usable);
  EXPECT_EQ(fs::status(inner).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(StateFolderOpen, AnUnusableFileIsSetAsideAndKept) {
  Opening o;
  put(o.dir.file(), "brisklet gate state\nversion 7\n");
  auto opened = o.open();
  EXPECT_TRUE(opened.usable);
  EXPECT_NE(opened.line.find("version 7"), std::string::npos) << opened.line;
  EXPECT_NE(opened.line.find("set aside"), std::string::npos) << opened.line;
  auto names = o.dir.names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], STATE_FILE_NAME);
  EXPECT_EQ(names[1].rfind(std::string(STATE_FILE_NAME) + ".set-aside-", 0), 0u) << names[1];
  EXPECT_EQ(slurp(o.dir.path + "/" + names[1]), "brisklet gate state\nversion 7\n");
  EXPECT_EQ(o.onDisk().outcome, DecodedState::Outcome::Restored);
}

TEST(StateFolderOpen, AnotherPassphraseStartsEmptyAndReplacesTheState) {
  Opening o;
  o.state.addClient(ClientRecord{"0123456789abcdef0123456789abcdef", "Old", {kRedirect}}, o.now);
  o.state.addRefresh(tokenKey("r"), RefreshRecord{"0123456789abcdef0123456789abcdef", "http://a.test/mcp", "mcp", "F"});
  put(o.dir.file(), sealStateFile(StateKeys::fresh("the-passphrase-before-rotation"), encodeStores(o.state, o.now)));
  o.state = GateState{};
  auto opened = o.open();
  EXPECT_TRUE(opened.usable);
  EXPECT_NE(opened.line.find("passphrase has changed"), std::string::npos) << opened.line;
  EXPECT_TRUE(o.state.clients.empty());
  EXPECT_EQ(o.onDisk("the-passphrase-before-rotation").outcome, DecodedState::Outcome::OtherPassphrase);
  auto now = o.onDisk();
  ASSERT_EQ(now.outcome, DecodedState::Outcome::Restored);
  EXPECT_TRUE(now.state->clients.empty());
}

TEST(StateFolderOpen, AFolderThatCannotBeWrittenMeansMemoryOnly) {
  Opening o;
  o.files->failAt = "create";
  o.files->err = EACCES;
  auto opened = o.open();
  EXPECT_FALSE(opened.usable);
  EXPECT_NE(opened.line.find("memory only"), std::string::npos) << opened.line;
  EXPECT_NE(opened.line.find("permission denied"), std::string::npos) << opened.line;
}

// ---- saving before answering -------------------------------------------------

http::Request jsonRequest(std::string target, json::object body) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = std::move(target);
  r.headers = {{"host", "127.0.0.1:8787"}, {"content-type", "application/json"}};
  r.bodyKind = http::BodyKind::Json;
  r.json = std::move(body);
  return r;
}

// One server process: a gate on the folder, its routes, its loop.
struct Process {
  explicit Process(const std::string& dir, std::shared_ptr<StateFiles> files) {
    auto folder = std::make_shared<StateFolder>(io, dir, std::move(files));
    EXPECT_TRUE(folder->open(gate->state(), kPass, [this] { return now; }).usable);
    gate->setStateFolder(folder);
    mountRoutes(router, gate);
  }

  http::Response post(std::string target, json::object body) {
    http::Request req = jsonRequest(std::move(target), std::move(body));
    auto answer = boost::asio::co_spawn(io, router.dispatch(req), boost::asio::use_future);
    // The save runs on a worker thread: keep the loop turning until it answers.
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return answer.get();
  }

  std::string registerClient() {
    auto res = post("/oauth/register", {{"client_name", "Editor"}, {"redirect_uris", json::array{kRedirect}}});
    EXPECT_EQ(res.status, 201u) << res.body;
    return std::string(json::parse(res.body).at("client_id").as_string());
  }

  json::object signIn(const std::string& client) {
    http::Request approve;
    approve.method = "POST";
    approve.target = approve.path = "/oauth/authorize";
    approve.headers = {{"host", "127.0.0.1:8787"}};
    approve.bodyKind = http::BodyKind::Form;
    approve.form = http::parseForm("client_id=" + client + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcb" +
                                   "&response_type=code&code_challenge=" + crypto::s256(kVerifier) +
                                   "&code_challenge_method=S256&passphrase=" + kPass);
    auto redirect = authorizePost(*gate, approve);
    std::string location;
    for (const auto& [k, v] : redirect.headers)
      if (k == "Location") location = v;
    std::string code = location.substr(location.find("code=") + 5, 48);
    auto res = post("/oauth/token", {{"grant_type", "authorization_code"}, {"code", code}, {"client_id", client},
                                     {"redirect_uri", kRedirect}, {"code_verifier", kVerifier}});
    EXPECT_EQ(res.status, 200u) << res.body;
    return json::parse(res.body).as_object();
  }

  http::Response refresh(const json::value& token) {
    return post("/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", token}});
  }

  bool admits(const json::value& accessToken) {
    http::Request call;
    call.method = "POST";
    call.target = call.path = "/mcp";
    call.headers = {{"host", "127.0.0.1:8787"},
                    {"authorization", "Bearer " + std::string(accessToken.as_string())}};
    return !gate->requireAuth(call).has_value();
  }

  std::int64_t now = 1'700'000'000'000;
  boost::asio::io_context io;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>(kPass, [this] { return now; });
  http::Router router;
};

TEST(StateFolderSave, WhatWasAnsweredIsThereForTheNextProcess) {
  TempDir dir;
  auto files = std::make_shared<FlakyFiles>();
  json::object tokens;
  std::string client;
  {
    Process first(dir.path, files);
    client = first.registerClient();
    tokens = first.signIn(client);
  }
  Process second(dir.path, files);
  EXPECT_TRUE(second.gate->state().clients.contains(client));
  EXPECT_TRUE(second.admits(tokens.at("access_token")));
  auto refreshed = second.refresh(tokens.at("refresh_token"));
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  const std::string fresh(json::parse(refreshed.body).at("refresh_token").as_string());

  // The rotated token, replayed in a third process, still gives its family away.
  Process third(dir.path, files);
  EXPECT_EQ(third.refresh(tokens.at("refresh_token")).status, 400u);
  EXPECT_EQ(third.refresh(json::value(fresh)).status, 400u);
  EXPECT_FALSE(third.admits(tokens.at("access_token")));
  Process fourth(dir.path, files);
  EXPECT_EQ(fourth.refresh(json::value(fresh)).status, 400u);
}

TEST(StateFolderSave, AFailedSaveRefusesTheRequestAndChangesNothing) {
  TempDir dir;
  auto files = std::make_shared<FlakyFiles>();
  Process p(dir.path, files);
  std::string client = p.registerClient();
  json::object tokens = p.signIn(client);
  const std::string before = slurp(dir.file());

  files->failAt = "write";
  auto refused = p.refresh(tokens.at("refresh_token"));
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(json::parse(refused.body).at("error"), "server_error");
  // A registration needs no save: a client without a grant is not kept.
  auto registration = p.post("/oauth/register", {{"client_name", "Late"}, {"redirect_uris", json::array{kRedirect}}});
  EXPECT_EQ(registration.status, 201u);
  EXPECT_EQ(p.gate->state().clients.size(), 2u);
  EXPECT_EQ(p.gate->state().refresh.size(), 1u);
  EXPECT_EQ(p.gate->state().access.size(), 1u);
  EXPECT_TRUE(p.gate->state().rotated.empty());
  EXPECT_EQ(slurp(dir.file()), before);

  // Once the disk has room again the same refresh token works, once.
  files->failAt.clear();
  EXPECT_EQ(p.refresh(tokens.at("refresh_token")).status, 200u);
  EXPECT_EQ(p.refresh(tokens.at("refresh_token")).status, 400u);
}

}  // namespace
}  // namespace brisk::oauth
