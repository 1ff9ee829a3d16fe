// Construction, the long poll with its back-off and pause, the cursor, tokens and typing
// tickets of the WeChat platform.
#include <sys/stat.h>

#include "platform_fixture.hpp"
#include "temp_dir.hpp"

namespace kivo::phone::weixin {
namespace {

// A blank token and one that is not a string get the same refusal as a missing one.
TEST_F(PlatformTest, NewNeedsATokenAndReadsItsOptions) {
  EXPECT_EQ(Platform::New(Options{{"token", " "}}, clock).error().text, "weixin: token is required (ilink bot Bearer token)");
  EXPECT_EQ(Platform::New(Options{{"token", int64_t{5}}}, clock).error().text,
            "weixin: token is required (ilink bot Bearer token)");
  // Spaces around the URL and both trailing slashes are dropped. The timeout is cut, not rounded:
  // 1234.9 gives 1234.
  auto p = make({{"cdn_base_url", " https://cdn.example/c2c// "}, {"long_poll_timeout_ms", 1234.9}});
  EXPECT_EQ(p->cdnBaseURL(), "https://cdn.example/c2c");
  EXPECT_EQ(p->longPollMS(), 1234);
  // make() always passes an account, so this also shows that an account alone does not lead to a
  // state folder.
  EXPECT_EQ(p->stateDir(), "");
  EXPECT_TRUE(Platform::New(Options{{"token", "t"}, {"proxy", "http://[bad"}}, clock).error().text.starts_with(
      "weixin: invalid proxy URL \"http://[bad\": "));
}

// Numbers are true when they are not zero, and 0.5 shows that a fraction is not first cut to 0.
// Strings are trimmed and compared without case; a word that is not accepted, such as "enabled",
// gives false and no error.
TEST(PlatformOptions, BooleansAndPathSegments) {
  struct Case {
    OptionValue v;
    bool expected;
  } cases[] = {{true, true},          {false, false},        {int64_t{2}, true},  {int64_t{0}, false},
               {0.5, true},           {0.0, false},          {"Yes ", true},      {" ON", true},
               {"1", true},           {"true", true},        {"enabled", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(pickBool(&c.v), c.expected);
  EXPECT_FALSE(pickBool(nullptr));
  EXPECT_EQ(sanitizePathSegment("  "), "default");
  // Separators become underscores, so a name from the options cannot add a level to the path or
  // step out of its folder.
  EXPECT_EQ(sanitizePathSegment(" a/b:c\\d "), "a_b_c_d");
  // The length is passed because the string would otherwise end at the NUL, which is replaced like
  // the separators.
  EXPECT_EQ(sanitizePathSegment(std::string("x\0y", 3)), "x_y");
}

TEST_F(PlatformTest, DuplicateFilterFollowsItsOption) {
  // Hands the same message to dispatchInbound twice, without polling. The count is read straight
  // afterwards, so the handler has to be called before dispatchInbound returns.
  auto count_delivered = [&](Options extra) {
    auto p = make(std::move(extra));
    Recorder r;
    auto msg = text_message("owner@im", "same", 9);
    msg.context_token.clear();
    p->dispatchInbound(context(), msg, r.handler());
    p->dispatchInbound(context(), msg, r.handler());
    return r.messages().size();
  };
  EXPECT_EQ(count_delivered({}), 1u);
  EXPECT_EQ(count_delivered({{"dedup_enabled", "Yes "}}), 1u);
  // The filter is on when the option is absent, but a given value goes by the rules of pickBool,
  // where "enabled" is false. Both copies then come through.
  EXPECT_EQ(count_delivered({{"dedup_enabled", "enabled"}}), 2u);
  EXPECT_EQ(count_delivered({{"dedup_enabled", false}}), 2u);
}

TEST_F(PlatformTest, StateDirectoryKeepsCursorAndTokensPrivately) {
  phone::testing::TempDir dir;
  const std::string state = (dir.path() / "state").string();
  {
    auto p = make({{"state_dir", " " + state + " "}});
    EXPECT_EQ(p->stateDir(), state);
    p->setContextToken("peer-b", "tok-b");
    p->setContextToken("peer-a", "tok-a");
    // An entry without a peer is not kept; the file compared below holds just the other two.
    p->setContextToken("", "ignored");
    Recorder r;
    api.push_messages(Json::array());
    ASSERT_TRUE(p->Start(r.handler()));
    // The second poll can only follow the answer to the first, which brought the cursor that the
    // file is expected to hold.
    ASSERT_TRUE(api.wait_requests(FakeBotApi::kUpdatesPath, 2));
    p->Stop();
  }
  EXPECT_EQ(phone::testing::read_file(dir.path() / "state" / "get_updates.buf"), "cursor-1");
  // The peers are written in sorted order, although "peer-b" was set first, so the file does not
  // depend on the order of the calls.
  EXPECT_EQ(phone::testing::read_file(dir.path() / "state" / "context_tokens.json"),
            "{\n  \"peer-a\": \"tok-a\",\n  \"peer-b\": \"tok-b\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "state" / "context_tokens.json").c_str(), &st), 0);
  // The mask leaves just the permission bits; 0600 lets the owner read and write and gives others
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new platform on the same folder starts from what was kept.
  auto again = make({{"state_dir", state}});
  EXPECT_EQ(again->syncBuf(), "cursor-1");
  EXPECT_EQ(again->getContextToken("peer-a"), "tok-a");
  // The project and account form of the folder.
  auto derived = make({{"mv_data_dir", (dir.path() / "data").string()}, {"mv_project", "a/b"}, {"account_id", ""}});
  // Without state_dir the path is joined from the data folder, "weixin", the project and the
  // account. The last two pass the segment rules: "a/b" becomes "a_b" and the empty account
  // becomes "default".
  EXPECT_EQ(derived->stateDir(), (dir.path() / "data" / "weixin" / "a_b" / "default").string());
}

TEST_F(PlatformTest, BackoffDoublesToThirtySecondsAndResetsOnSuccess) {
  // Seven failures in a row wait 1, 2, 4, 8 and 16 seconds, then 30 twice, since doubling 16 would
  // pass the cap. The good answer resets the delay, so the 502 after it waits 1 second again.
  for (int i = 0; i < 7; ++i) api.push_updates(Json{{"http_status", 500}});
  api.push_updates(Json{{"ret", 0}, {"msgs", Json::array()}});
  api.push_updates(Json{{"http_status", 502}});
  auto p = make();
  auto recorder = std::make_shared<Recorder>();
  Recorder& r = *recorder;
  p->SetLifecycleHandler(recorder);
  ASSERT_TRUE(p->Start(r.handler()));
  // Nine scripted answers make nine requests; the tenth shows that the wait after the 502 is over
  // and on record.
  ASSERT_TRUE(api.wait_requests(FakeBotApi::kUpdatesPath, 10));
  p->Stop();
  std::vector<Duration> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s};
  auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), expected.size());
  // Polling may have gone on after the tenth request, so later sleeps are cut off before the
  // comparison.
  sleeps.resize(expected.size());
  EXPECT_EQ(sleeps, expected);
  EXPECT_EQ(r.ready(), 1);
}

TEST_F(PlatformTest, GatewayErrorPausesPollingForAnHour) {
  // The errcode -14 starts the long pause. The second answer also has ret -1, but no errcode, and
  // its message is still delivered.
  api.push_updates(Json{{"ret", -1}, {"errcode", -14}, {"errmsg", "session expired"}});
  api.push_updates(Json{{"ret", -1}, {"errmsg", "odd"}, {"msgs", Json::array({Json{{"from_user_id", "owner@im"}, {"message_id", 5}, {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", "after the pause"}}}}})}}})}});
  auto p = make();
  auto recorder = std::make_shared<Recorder>();
  Recorder& r = *recorder;
  p->SetLifecycleHandler(recorder);
  // Read before Start, because the platform's own sleeps move the fake clock.
  auto began = clock->mono();
  ASSERT_TRUE(p->Start(r.handler()));
  ASSERT_TRUE(r.wait_messages(1));
  // The pause answer did not count as ready; the answer with ret -1 and a message did.
  EXPECT_EQ(r.ready(), 1);
  EXPECT_EQ(r.messages()[0].Content, "after the pause");
  ASSERT_TRUE(api.wait_requests(FakeBotApi::kUpdatesPath, 3));
  p->Stop();
  auto sleeps = clock->sleeps();
  size_t checks = 0;
  // Counts just the 5 s sleeps. An hour holds 3600 / 5 = 720 of them, and the expected 721 means
  // that the pause ends after the hour, not exactly on it.
  for (auto d : sleeps) checks += d == 5s;
  EXPECT_EQ(checks, 721u);  // every 5 s until the hour has passed
  EXPECT_GE(clock->mono() - began, 1h);
  EXPECT_EQ(api.requests(FakeBotApi::kUpdatesPath).size() >= 2, true);
}

TEST_F(PlatformTest, CursorAdvancesAfterEachBatch) {
  api.push_messages(Json::array());
  api.push_updates(Json{{"ret", 0}, {"msgs", Json::array()}, {"get_updates_buf", ""}});
  auto p = make();
  Recorder r;
  ASSERT_TRUE(p->Start(r.handler()));
  ASSERT_TRUE(api.wait_requests(FakeBotApi::kUpdatesPath, 3));
  p->Stop();
  // Each request shows the cursor that the answer before it left behind. The first is empty
  // because this platform has no state folder to read one from.
  auto reqs = api.requests(FakeBotApi::kUpdatesPath);
  EXPECT_EQ(Json::parse(reqs[0].body)["get_updates_buf"], "");
  EXPECT_EQ(Json::parse(reqs[1].body)["get_updates_buf"], "cursor-1");
  EXPECT_EQ(Json::parse(reqs[2].body)["get_updates_buf"], "cursor-1");  // an empty next cursor keeps it
  // Every long poll comes on a connection of its own.
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  EXPECT_NE(reqs[1].connection, reqs[2].connection);
}

TEST_F(PlatformTest, StopEndsPollingAndStartAfterStopFails) {
  // Holds the poll open, so that Stop has to end one that is still waiting for its answer.
  api.set_hold(10s);
  auto p = make();
  Recorder r;
  ASSERT_TRUE(p->Start(r.handler()));
  ASSERT_TRUE(api.wait_requests(FakeBotApi::kUpdatesPath, 1));
  EXPECT_TRUE(p->Stop());
  // Stopping twice is allowed, and the second call succeeds as well.
  EXPECT_TRUE(p->Stop());
  EXPECT_EQ(p->Start(r.handler()).error().text, "weixin: platform stopped");
  // A wait in real time gives a stray poll the chance to show up before the requests are counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(api.requests(FakeBotApi::kUpdatesPath).size(), 1u);
}

TEST_F(PlatformTest, TypingTicketIsCachedForTenMinutes) {
  auto p = make();
  EXPECT_EQ(p->getTypingTicket(context(), "peer", "tok"), "ticket-1");
  clock->advance(9min);
  EXPECT_EQ(p->getTypingTicket(context(), "peer", "tok"), "ticket-1");
  EXPECT_EQ(api.requests(FakeBotApi::kConfigPath).size(), 1u);
  // 9 + 1 minutes is exactly ten, and the ticket is already stale then: it is valid for less than
  // ten minutes, not up to and including them.
  clock->advance(1min);
  api.set_config_answer(Json{{"ret", 0}, {"typing_ticket", " ticket-2 "}});
  EXPECT_EQ(p->getTypingTicket(context(), "peer", "tok"), "ticket-2");
  EXPECT_EQ(api.requests(FakeBotApi::kConfigPath).size(), 2u);
  EXPECT_EQ(Json::parse(api.requests(FakeBotApi::kConfigPath)[1].body)["context_token"], "tok");
  api.set_config_answer(Json{{"ret", 1}});
  // Asks for another peer because "peer" still has "ticket-2" in the cache, which would hide the
  // failed answer. A failure gives an empty ticket.
  EXPECT_EQ(p->getTypingTicket(context(), "other", "tok"), "");
}

}  // namespace
}  // namespace kivo::phone::weixin
