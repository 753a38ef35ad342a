#include "oauth/state_folder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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
  // A step that hangs, as on a disk that stops answering, until release().
  std::string hangAt;
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool hanging() {
    std::lock_guard lock(m_);
    return waiting_;
  }

  void openFolder(const std::string& dir) override { real_->openFolder(dir); }
  std::optional<std::string> read(const std::string& name, std::size_t maxBytes) override {
    return real_->read(name, maxBytes);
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
  bool renameNew(const std::string& from, const std::string& to) override { return real_->renameNew(from, to); }
  void syncFolder() override {
    fail("syncFolder", "the folder");
    real_->syncFolder();
  }
  void remove(const std::string& name) override { real_->remove(name); }
  std::vector<std::string> names() override { return real_->names(); }

 private:
  void fail(std::string_view step, const std::string& path) {
    if (hangAt == step) {
      std::unique_lock lock(m_);
      waiting_ = true;
      cv_.wait(lock, [this] { return released_; });
      waiting_ = false;
    }
    if (failAt == step) throw SystemError(err, step, path);
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  bool waiting_ = false;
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
  files.openFolder(dir.path);
  files.failAt = GetParam().step;
  try {
    replaceStateFile(files, "new state");
    ADD_FAILURE() << "no failure reported";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ENOSPC);
  }
  EXPECT_EQ(slurp(dir.file()), GetParam().newContentInPlace ? "new state" : "old state");
  EXPECT_EQ(dir.names(), std::vector<std::string>{STATE_FILE_NAME});

  files.failAt.clear();
  replaceStateFile(files, "newer state");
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

TEST(StateFolderOpen, AFolderThatIsALinkOrOpenToOthersIsRefused) {
  Opening o;
  fs::create_directory(o.dir.path + "/real");
  fs::create_directory_symlink(o.dir.path + "/real", o.dir.path + "/link");
  fs::create_directory(o.dir.path + "/shared");
  fs::permissions(o.dir.path + "/shared", fs::perms::owner_all | fs::perms::group_all);
  for (const char* name : {"link", "shared"}) {
    auto folder = std::make_shared<StateFolder>(o.io, o.dir.path + "/" + name, o.files);
    auto opened = folder->open(o.state, kPass, [&] { return o.now; });
    EXPECT_FALSE(opened.usable) << name;
    EXPECT_NE(opened.line.find("memory only"), std::string::npos) << opened.line;
  }
  EXPECT_TRUE(fs::is_empty(o.dir.path + "/real"));
  EXPECT_TRUE(fs::is_empty(o.dir.path + "/shared"));
}

TEST(StateFolderOpen, LeftoversAreRemovedAndATakenSetAsideNameIsSkipped) {
  Opening o;
  put(o.dir.file() + ".tmp-0123456789ab", "a write cut short");
  put(o.dir.file(), "not a state file");
  // Every name a set-aside could take this second, already there: a FIFO
  // at the first (opening it for reading would block), a file at the second.
  char stampNow[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(stampNow, sizeof stampNow, "%Y%m%d-%H%M%S", &tm);
  const std::string base = o.dir.file() + ".set-aside-" + stampNow;
  ASSERT_EQ(::mkfifo(base.c_str(), 0600), 0);
  put(base + "-2", "kept from before");
  auto opened = o.open();
  ASSERT_TRUE(opened.usable) << opened.line;
  auto names = o.dir.names();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find(".tmp-") != std::string::npos; }), 0);
  EXPECT_EQ(slurp(base + "-2"), "kept from before");
  // Set aside under a free name (the clock may have moved on meanwhile).
  std::string kept;
  for (const auto& n : names)
    if (n.starts_with(std::string(STATE_FILE_NAME) + ".set-aside-") && fs::is_regular_file(o.dir.path + "/" + n) &&
        slurp(o.dir.path + "/" + n) == "not a state file")
      kept = n;
  EXPECT_FALSE(kept.empty());
  EXPECT_NE(opened.line.find(kept), std::string::npos) << opened.line;
}

TEST(StateFile, SealingRefusesAFileTheReaderWouldSetAside) {
  auto keys = StateKeys::fresh(kPass);
  EXPECT_THROW(sealStateFile(keys, std::string(MAX_STATE_FILE_BYTES, 'x')), std::length_error);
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
  explicit Process(const std::string& dir, std::shared_ptr<StateFiles> files,
                   std::chrono::milliseconds deadline = SAVE_DEADLINE) {
    folder = std::make_shared<StateFolder>(io, dir, std::move(files), deadline);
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

  // The consent page's approval: a code for the client (kept in memory only).
  std::string approve(const std::string& client) {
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
    return location.substr(location.find("code=") + 5, 48);
  }

  http::Response redeem(const std::string& client, const std::string& code) {
    return post("/oauth/token", {{"grant_type", "authorization_code"}, {"code", code}, {"client_id", client},
                                 {"redirect_uri", kRedirect}, {"code_verifier", kVerifier}});
  }

  json::object signIn(const std::string& client) {
    auto res = redeem(client, approve(client));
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
  std::shared_ptr<StateFolder> folder;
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

// ---- failed saves: each failing step for each kind of request -------------------

enum class Ask { Registration, CodeGrant, Refresh, Replay };

struct FailedSave {
  const char* step;
  Ask ask;
};
void PrintTo(const FailedSave& f, std::ostream* os) { *os << f.step << "/" << static_cast<int>(f.ask); }

class FailedSaves : public testing::TestWithParam<FailedSave> {};

// A signed-in client whose refresh token `live` has been used once (so
// `used` is a rotated token), then one request whose save fails at the
// step. Before the rename that request is refused and leaves memory and
// disk as they were; from the rename on it stands, in both.
TEST_P(FailedSaves, RefusedMeansAbsentEverywhereAndTheOldTokenWorksOnce) {
  const auto [step, ask] = GetParam();
  SCOPED_TRACE(step);
  const bool stands = std::string_view(step) == "syncFolder";
  TempDir dir;
  auto files = std::make_shared<FlakyFiles>();
  std::string client, live, used, code;
  {
    Process p(dir.path, files);
    client = p.registerClient();
    json::object first = p.signIn(client);
    used = std::string(first.at("refresh_token").as_string());
    auto rotated = p.refresh(first.at("refresh_token"));
    ASSERT_EQ(rotated.status, 200u) << rotated.body;
    live = std::string(json::parse(rotated.body).at("refresh_token").as_string());
    if (ask == Ask::CodeGrant) code = p.approve(client);
    const std::string encodedBefore = encodeStores(p.gate->state(), p.now);
    const std::string fileBefore = slurp(dir.file());

    files->failAt = step;
    http::Response answer;
    switch (ask) {
      case Ask::Registration:
        answer = p.post("/oauth/register", {{"client_name", "Late"}, {"redirect_uris", json::array{kRedirect}}});
        break;
      case Ask::CodeGrant: answer = p.redeem(client, code); break;
      case Ask::Refresh: answer = p.refresh(json::value(live)); break;
      case Ask::Replay: answer = p.refresh(json::value(used)); break;
    }
    files->failAt.clear();
    if (ask == Ask::Registration) {
      // A registration needs no save (a client without a grant is not
      // kept): it is answered whatever the disk does, and the disk keeps
      // what it had.
      EXPECT_EQ(answer.status, 201u) << answer.body;
      EXPECT_EQ(encodeStores(p.gate->state(), p.now), encodedBefore);
      EXPECT_EQ(slurp(dir.file()), fileBefore);
    } else if (ask == Ask::Replay) {
      // A replay is refused either way; its revocation holds in this process
      // even unsaved (memory runs ahead of the disk only that way).
      EXPECT_EQ(answer.status, stands ? 400u : 500u) << answer.body;
      EXPECT_TRUE(p.gate->state().refresh.empty());
    } else if (stands) {
      EXPECT_LT(answer.status, 300u) << answer.body;
      EXPECT_NE(encodeStores(p.gate->state(), p.now), encodedBefore);
    } else {
      EXPECT_EQ(answer.status, 500u) << answer.body;
      EXPECT_EQ(json::parse(answer.body).at("error"), "server_error");
      EXPECT_EQ(encodeStores(p.gate->state(), p.now), encodedBefore);
      EXPECT_EQ(slurp(dir.file()), fileBefore);
      EXPECT_EQ(dir.names(), std::vector<std::string>{STATE_FILE_NAME});
      if (ask == Ask::CodeGrant) {
        // The refused redemption did not use the code up.
        auto again = p.redeem(client, code);
        EXPECT_EQ(again.status, 200u) << again.body;
        return;
      }
    }
  }
  Process next(dir.path, files);
  auto& state = next.gate->state();
  switch (ask) {
    case Ask::Registration: EXPECT_EQ(state.clients.size(), 1u); break;
    case Ask::CodeGrant: EXPECT_EQ(state.refresh.size(), stands ? 2u : 1u); break;
    case Ask::Refresh: EXPECT_EQ(state.rotated.size(), stands ? 2u : 1u); break;
    case Ask::Replay: EXPECT_EQ(state.refresh.size(), stands ? 0u : 1u); break;
  }
  const bool liveWorks = !(stands && (ask == Ask::Refresh || ask == Ask::Replay));
  EXPECT_EQ(next.refresh(json::value(live)).status, liveWorks ? 200u : 400u);
  EXPECT_EQ(next.refresh(json::value(live)).status, 400u);
}

std::vector<FailedSave> everyFailedSave() {
  std::vector<FailedSave> out;
  for (const char* step : {"create", "write", "sync", "close", "rename", "syncFolder"})
    for (Ask ask : {Ask::Registration, Ask::CodeGrant, Ask::Refresh, Ask::Replay}) out.push_back({step, ask});
  return out;
}

std::string failedSaveName(const testing::TestParamInfo<FailedSave>& info) {
  static constexpr const char* kAsk[] = {"Registration", "CodeGrant", "Refresh", "Replay"};
  return std::string(info.param.step) + kAsk[static_cast<int>(info.param.ask)];
}

INSTANTIATE_TEST_SUITE_P(StateFolder, FailedSaves, testing::ValuesIn(everyFailedSave()), failedSaveName);

// ---- undo at full stores -----------------------------------------------------------

// The stores as the file keeps them, access tokens sorted: that store is
// kept as a set (its entries carry their own expiry), in no set order.
std::string encodedState(const GateState& state, std::int64_t now) {
  json::value v = json::parse(encodeStores(state, now));
  auto& access = v.as_object()["access"].as_array();
  std::vector<std::string> sorted;
  for (const auto& e : access) sorted.push_back(json::serialize(e));
  std::sort(sorted.begin(), sorted.end());
  access.clear();
  for (const auto& e : sorted) access.push_back(json::parse(e));
  return json::serialize(v);
}

// Every store at its bound, so that each change evicts someone else's record:
// a refused request gives it all back, order included.
TEST(StateFolderSave, ARefusedRequestAtFullStoresLeavesTheStateAsItWas) {
  TempDir dir;
  auto files = std::make_shared<FlakyFiles>();
  Process p(dir.path, files);
  auto& state = p.gate->state();
  for (std::size_t i = 0; state.clients.size() + 1 < MAX_POOL_CLIENTS; ++i)
    state.addClient(ClientRecord{"filler-" + std::to_string(i), "Filler", {kRedirect}}, p.now);
  const std::string client = p.registerClient();
  json::object tokens = p.signIn(client);
  for (std::size_t i = 0; state.refresh.size() < MAX_REFRESH_TOKENS; ++i)
    state.addRefresh(tokenKey("r" + std::to_string(i)), RefreshRecord{client, "aud", "mcp", "other"});
  for (std::size_t i = 0; state.rotated.size() < MAX_REFRESH_TOKENS; ++i)
    state.markRotated(tokenKey("u" + std::to_string(i)), {"other", client});
  for (std::size_t i = 0; state.access.size() < MAX_ACCESS_TOKENS; ++i)
    state.putAccess(tokenKey("a" + std::to_string(i)), AccessRecord{client, "aud", "mcp", p.now + 1000, "other"});
  const std::string before = encodedState(state, p.now);

  files->failAt = "write";
  // A registration needs no save: a client without a grant is not kept.
  ASSERT_EQ(p.post("/oauth/register", {{"client_name", "Late"}, {"redirect_uris", json::array{kRedirect}}}).status,
            201u);
  EXPECT_EQ(encodedState(state, p.now), before);
  EXPECT_EQ(p.refresh(tokens.at("refresh_token")).status, 500u);
  EXPECT_EQ(encodedState(state, p.now), before);
  EXPECT_EQ(p.redeem(client, p.approve(client)).status, 500u);
  EXPECT_EQ(encodedState(state, p.now), before);
  EXPECT_EQ(state.clientBytes(), [&] {
    std::size_t sum = 0;
    for (const auto& [id, c] : state.clients) sum += chargedBytes(c);
    return sum;
  }());

  // And what a successful request evicts stays evicted.
  files->failAt.clear();
  EXPECT_EQ(p.refresh(tokens.at("refresh_token")).status, 200u);
  EXPECT_EQ(state.refresh.size(), MAX_REFRESH_TOKENS);
  EXPECT_EQ(state.rotated.size(), MAX_REFRESH_TOKENS);
}

// ---- a disk that stops answering ------------------------------------------------

// Turns the loop until `done` or about `limit` has passed.
template <typename Done>
void turnUntil(boost::asio::io_context& io, Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
}

TEST(StateFolderSave, AWriteThatHangsBeforeTheRenameIsGivenUpAtTheDeadlineAndNeverLands) {
  TempDir dir;
  auto files = std::make_shared<FlakyFiles>();
  Process p(dir.path, files, std::chrono::milliseconds(200));
  const std::string client = p.registerClient();
  json::object tokens = p.signIn(client);
  files->hangAt = "sync";
  const auto started = std::chrono::steady_clock::now();
  auto refused = p.refresh(tokens.at("refresh_token"));
  EXPECT_EQ(refused.status, 500u) << refused.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(files->hanging());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(p.folder->writeUnderWayFor(), std::chrono::milliseconds(200));  // what the watchdog asks
  // A registration needs no save: it does not wait for the hung disk.
  EXPECT_EQ(p.post("/oauth/register", {{"client_name", "Late"}, {"redirect_uris", json::array{kRedirect}}}).status,
            201u);

  files->hangAt.clear();
  files->release();
  // The writer lives on: the same token works, once (this save queues
  // behind the two given up, so they are done when it answers).
  EXPECT_EQ(p.refresh(tokens.at("refresh_token")).status, 200u);
  EXPECT_EQ(p.refresh(tokens.at("refresh_token")).status, 400u);
  EXPECT_EQ(p.folder->writeUnderWayFor().count(), 0);
  // What was given up never landed, nor was left behind.
  EXPECT_EQ(dir.names(), std::vector<std::string>{STATE_FILE_NAME});
  auto onDisk = decodeStateFile(slurp(dir.file()), kPass, p.now);
  ASSERT_EQ(onDisk.outcome, DecodedState::Outcome::Restored);
  // The replay's revocation did land, and with it the only grant went: its
  // client is kept no more, nor is "Late", which never had one.
  EXPECT_TRUE(onDisk.state->refresh.empty());
  EXPECT_TRUE(onDisk.state->clients.empty());
}

TEST(StateFolderSave, AWritePastItsRenameIsWaitedForAndStands) {
  TempDir dir;
  auto files = std::make_shared<FlakyFiles>();
  Process p(dir.path, files, std::chrono::milliseconds(100));
  const std::string client = p.registerClient();
  json::object tokens = p.signIn(client);

  files->hangAt = "syncFolder";
  http::Request req = jsonRequest("/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", tokens.at("refresh_token")}});
  auto answer = boost::asio::co_spawn(p.io, p.router.dispatch(req), boost::asio::use_future);
  turnUntil(p.io, [&] { return files->hanging(); });
  turnUntil(p.io, [] { return false; }, std::chrono::milliseconds(300));  // past the deadline
  EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The drain's deadline comes: the write cannot be refused any more, so the
  // drain waits for it and lets its answer out.
  auto closing = boost::asio::co_spawn(p.io, p.folder->close(std::chrono::seconds(5)), boost::asio::use_future);
  files->hangAt.clear();
  files->release();
  turnUntil(p.io, [&] { return closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_TRUE(closing.get());
  turnUntil(p.io, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_EQ(answer.get().status, 200u);
  // Closed: nothing more reaches the disk, and the request that tries is refused.
  const std::string closedFile = slurp(dir.file());
  EXPECT_EQ(p.refresh(tokens.at("refresh_token")).status, 500u);  // a replay, its revocation unsaved
  EXPECT_EQ(slurp(dir.file()), closedFile);
}

TEST(StateFolderSave, TheDrainsDeadlineGivesUpAWriteBeforeItsRename) {
  TempDir dir;
  auto files = std::make_shared<FlakyFiles>();
  Process p(dir.path, files);
  const std::string client = p.registerClient();
  json::object tokens = p.signIn(client);
  const std::string fileBefore = slurp(dir.file());

  files->hangAt = "write";
  http::Request req = jsonRequest("/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", tokens.at("refresh_token")}});
  auto answer = boost::asio::co_spawn(p.io, p.router.dispatch(req), boost::asio::use_future);
  turnUntil(p.io, [&] { return files->hanging(); });
  auto closing = boost::asio::co_spawn(p.io, p.folder->close(std::chrono::seconds(5)), boost::asio::use_future);
  turnUntil(p.io, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_EQ(answer.get().status, 500u);
  EXPECT_FALSE(closing.get());
  files->hangAt.clear();
  files->release();
  turnUntil(p.io, [&] { return p.folder->writeUnderWayFor().count() == 0; });
  EXPECT_EQ(slurp(dir.file()), fileBefore);
  EXPECT_EQ(dir.names(), std::vector<std::string>{STATE_FILE_NAME});
}

TEST(StateFolderSave, StrangersRegistrationsKeepTheFileWithinWhatTheReaderTakes) {
  // Redirect URIs of newlines take six bytes each in the file: the client
  // store is charged that. Clients without a grant are not kept at all, so
  // the file stays small and the next start restores it.
  TempDir dir;
  auto files = std::make_shared<FlakyFiles>();
  {
    Process p(dir.path, files);
    json::array uris;
    for (int i = 0; i < 10; ++i) uris.push_back(json::value("http://127.0.0.1:1/" + std::string(2000, '\n')));
    for (int i = 0; i < 90; ++i)
      ASSERT_EQ(p.post("/oauth/register", {{"client_name", "junk"}, {"redirect_uris", uris}}).status, 201u);
    EXPECT_LE(p.gate->state().clientBytes(), MAX_CLIENT_STORE_BYTES);
  }
  EXPECT_LE(fs::file_size(dir.file()), MAX_CLIENT_STORE_BYTES + 1024 * 1024);
  EXPECT_LE(fs::file_size(dir.file()), 64u * 1024);
  Process next(dir.path, files);
  EXPECT_EQ(next.gate->state().clients.size(), 0u);
}

}  // namespace
}  // namespace brisk::oauth
