// The one game state: its JSON shapes, which writes change it, and an event after each write sent outside
// the lock.
#include "core/game_state.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/fake_app.hpp"

namespace dhv::core {
namespace {

// The stored state belongs to the process, not to a manager: get_current_state() takes no object.
// It is therefore reset on both sides of each test, so nothing leaks in or out.
class GameStateTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_only::reset_game_state(); }
  void TearDown() override { testing_only::reset_game_state(); }

  // Payloads of the state events as text, in the order FakeApp returns them, so that tests can
  // compare exact JSON including key order.
  std::vector<std::string> emitted() const {
    std::vector<std::string> out;
    for (auto& e : app.events_named("game_state_changed")) out.push_back(e.payload.dump());
    return out;
  }

  // Must stay above mgr, which is constructed from it; members are initialised in the order of
  // declaration.
  test::FakeApp app;
  GameStateManager mgr{app};
};

TEST(GameStateJson, EveryShape) {
  struct Case {
    GameState state;
    const char* json;
  };
  // A state without fields has no "data" key, while an empty version is still written. The row
  // with 18446744073709551615, the largest 64-bit unsigned value, would fail if counts passed
  // through a signed type or a double. Infinity has no JSON form, so that speed becomes null.
  const Case cases[] = {
      {state::NotInstalled{}, R"({"type":"NotInstalled"})"},
      {state::Ready{"1.2.3"}, R"({"type":"Ready","data":{"version":"1.2.3"}})"},
      {state::Ready{""}, R"({"type":"Ready","data":{"version":""}})"},
      {state::PreparingRuntime{"Downloading"},
       R"({"type":"PreparingRuntime","data":{"message":"Downloading"}})"},
      {state::Error{"boom", true}, R"({"type":"Error","data":{"message":"boom","can_retry":true}})"},
      {patching_scan(scan::FetchingManifest{}),
       R"({"type":"Patching","data":{"phase":{"phase":"Scanning","progress":{"status":"FetchingManifest"}}}})"},
      {patching_scan(scan::ValidatingFiles{3, 10}),
       R"({"type":"Patching","data":{"phase":{"phase":"Scanning","progress":{"status":"ValidatingFiles",)"
       R"("files_checked":3,"files_total":10}}}})"},
      {patching_scan(scan::PlanningWork{}),
       R"({"type":"Patching","data":{"phase":{"phase":"Scanning","progress":{"status":"PlanningWork"}}}})"},
      {patching_cancelling(), R"({"type":"Patching","data":{"phase":{"phase":"Cancelling"}}})"},
      {patching_processing({1, 2, 0, 1.5}, {3, 4, 5, 6}),
       R"({"type":"Patching","data":{"phase":{"phase":"Processing",)"
       R"("download":{"bytesCurrent":1,"bytesTotal":2,"bytesSaved":0,"speed":1.5},)"
       R"("assembly":{"filesCurrent":3,"filesTotal":4,"bytesCurrent":5,"bytesTotal":6}}}})"},
      {patching_processing({18446744073709551615ull, 0, 0, std::numeric_limits<double>::infinity()}, {}),
       R"({"type":"Patching","data":{"phase":{"phase":"Processing",)"
       R"("download":{"bytesCurrent":18446744073709551615,"bytesTotal":0,"bytesSaved":0,"speed":null},)"
       R"("assembly":{"filesCurrent":0,"filesTotal":0,"bytesCurrent":0,"bytesTotal":0}}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.state).dump(), c.json);
  // NaN is checked apart from the table and must become null as well.
  EXPECT_EQ(to_json(DownloadProgress{0, 0, 0, std::nan("")})["speed"].dump(), "null");
}

TEST_F(GameStateTest, NothingStoredUntilFirstWrite) {
  // Before the first write the state is absent, which is different from NotInstalled.
  EXPECT_FALSE(get_current_state().has_value());
  mgr.set_state(state::Error{"disk full", true});
  auto s = get_current_state();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, GameState(state::Error{"disk full", true}));
  EXPECT_EQ(emitted(),
            std::vector<std::string>{R"({"type":"Error","data":{"message":"disk full","can_retry":true}})"});
}

TEST_F(GameStateTest, UpdatesIgnoredOutsideProcessing) {
  // Covers nothing stored, a state other than Patching, and Patching in its two other phases.
  // Progress that arrives late, for example after a cancel, must not bring Processing back.
  const std::optional<GameState> stored[] = {std::nullopt, patching_scan(scan::PlanningWork{}),
                                             GameState(state::Ready{"1"}), patching_cancelling()};
  for (const auto& s : stored) {
    testing_only::reset_game_state();
    if (s) mgr.set_state(*s);
    // Drops the event that set_state itself sent, so the check for no events below concerns the
    // two updates alone.
    app.clear();
    mgr.update_download(1, 2, 0, 3.0);
    mgr.update_assembly(1, 2, 3, 4);
    EXPECT_EQ(get_current_state(), s);
    EXPECT_TRUE(app.events().empty());
  }
}

TEST_F(GameStateTest, UpdatesReplaceOnlyTheirRecord) {
  mgr.set_state(patching_processing({0, 100, 0, 0.0}, {0, 4, 0, 50}));
  app.clear();
  mgr.update_download(10, 100, 0, 2.5);
  mgr.update_assembly(1, 4, 20, 50);
  auto want = patching_processing({10, 100, 0, 2.5}, {1, 4, 20, 50});
  EXPECT_EQ(get_current_state(), want);
  auto ev = emitted();
  // Asserted, not just expected, because the lines below index both events.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], to_json(want).dump());  // the assembly update carries the earlier download record
  EXPECT_EQ(ev[0], to_json(patching_processing({10, 100, 0, 2.5}, {0, 4, 0, 50})).dump());
}

// An emit that reads the state back would deadlock if the lock were still held.
class ReentrantApp : public test::FakeApp {
 public:
  // Reads the state before recording the event and overwrites seen each time, so seen ends up as
  // the state visible during the last event.
  void emit(std::string_view event, const OJson& payload) override {
    seen = get_current_state();
    FakeApp::emit(event, payload);
  }
  std::optional<GameState> seen;
};

TEST_F(GameStateTest, EmitsAfterReleasingTheLock) {
  ReentrantApp r;
  GameStateManager m(r);
  m.set_state(patching_processing({}, {}));
  m.update_download(5, 6, 0, 1.0);
  // The last event came from update_download, so seeing 5 of 6 bytes here also proves that the new
  // state is stored before the event goes out.
  EXPECT_EQ(r.seen, patching_processing({5, 6, 0, 1.0}, {}));
}

}  // namespace
}  // namespace dhv::core
