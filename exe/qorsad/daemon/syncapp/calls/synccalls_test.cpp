/*
 * Checks the local API's sync calls against a fixture whose sync service records the operations it
 * gets, fails those named in its fail map and feeds prepared lines and items. Each test fills the
 * fixture, builds SyncOps and the calls over it, invokes them through the SyncApi interface, and
 * compares the answer with what was recorded, saved or sent. Stream plays the client of a
 * streaming call and can refuse a chosen message. Errors are reduced to their text, so an empty
 * string means success.
 */
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/syncapp/calls/fixture_test.h"
#include "exe/qorsad/daemon/syncapp/calls/synccalls.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::synccalls {
namespace {

using testing::Fixture;
using Calls = std::vector<std::string>;

// Collects the messages of one streaming call; fails the send numbered failAt (from 0).
template <class M>
struct Stream {
  std::vector<M> sent;
  // The default -1 matches no size, so nothing fails unless a test sets it.
  int failAt = -1;
  // The sender keeps a pointer to this Stream, which must stay in place and alive for the whole
  // call.
  localapi::Sender<M> sender() {
    return [this](const M& m) -> Error {
      // A refused message is not recorded, so sent stops growing and later sends fail too. With
      // failAt 1 the first message is kept and the second refused.
      if (static_cast<int>(sent.size()) == failAt) return errors::New("client gone");
      sent.push_back(m);
      return {};
    };
  }
};

// One fixture with the calls built over it. Members are destroyed in reverse order, so calls goes
// before the ops it borrows, and ops before the fixture that supplied its dependencies.
struct Calls_ {
  Fixture f;
  std::unique_ptr<SyncOps> ops;
  std::unique_ptr<localapi::SyncApi> calls;
  // Run it before using calls, which is null until then. The fixture can still be changed
  // afterwards: several tests set a hook or a failure later and the next call sees it.
  void Build() {
    ops = std::make_unique<SyncOps>(f.MakeDeps());
    calls = NewSyncCalls(*ops);
  }
};

// Each call once, with its answer reduced to the error text.
using Invoke = std::function<std::string(localapi::SyncApi&)>;
// Drops the value of a successful answer; tests that need the value look at the Result itself.
template <class R>
std::string Text(const Result<R>& r) {
  return r ? "" : r.error().Message();
}

// The calls used by the test without a sync application. Every name here also needs an entry in
// that test's op map.
const std::vector<std::pair<std::string, Invoke>>& EveryCall() {
  static const std::vector<std::pair<std::string, Invoke>> calls = {
      {"SyncLog", [](localapi::SyncApi& c) { return Text(c.SyncLog(api::LogSyncRequest())); }},
      {"SyncWatch",
       [](localapi::SyncApi& c) {
         // The stream lives inside the lambda: only the call's error text leaves it, and the
         // messages are thrown away.
         Stream<api::WatchSyncResponse> s;
         return c.SyncWatch(concurrent::Background(), api::WatchSyncRequest(), s.sender()).Message();
       }},
      {"SyncChangeList", [](localapi::SyncApi& c) { return Text(c.SyncChangeList(api::SyncChangeListRequest())); }},
      {"StreamSyncChangeList",
       [](localapi::SyncApi& c) {
         Stream<api::SyncChangeListResponse> s;
         return c.StreamSyncChangeList(concurrent::Background(), api::SyncChangeListRequest(), s.sender()).Message();
       }},
      {"SyncDumpTrees",
       [](localapi::SyncApi& c) {
         api::UploadDumpTreesRequest r;
         r.set_path("/tmp/dump");
         return Text(c.SyncDumpTrees(r));
       }},
      {"SetSyncSelective", [](localapi::SyncApi& c) { return Text(c.SetSyncSelective(api::SetSyncSelectiveRequest())); }},
      {"GetSyncSelective", [](localapi::SyncApi& c) { return Text(c.GetSyncSelective(api::GetSyncSelectiveRequest())); }},
      {"SetSyncDebugUploadFlags",
       [](localapi::SyncApi& c) { return Text(c.SetSyncDebugUploadFlags(api::SetSyncDebugUploadFlagsRequest())); }},
  };
  return calls;
}

TEST(SyncCalls, CallsThatNeedAnApplicationAnswerNotSetUpWithoutOne) {
  // The service's operation behind each call.
  const std::map<std::string, std::string> op = {
      {"SyncLog", "GetLog"}, {"SyncWatch", "WatchLog"}, {"SyncChangeList", "GetChangeListSync"},
      {"StreamSyncChangeList", "StreamSyncChangeList"}, {"SyncDumpTrees", "SyncDumpTrees"},
      {"SetSyncSelective", "SetSyncSelective"}, {"GetSyncSelective", "GetSyncSelective"},
      {"SetSyncDebugUploadFlags", "SetSyncDebugUploadFlags"}};
  for (const auto& [name, invoke] : EveryCall()) {
    Calls_ c;
    // at() throws for a name without a mapping, so a call added to the table cannot slip through
    // unchecked. The failure is set on a fresh fixture, so no entry sees the one before it.
    c.f.sync.fail[op.at(name)] = syncapp::ErrNotSetup();
    c.Build();
    // The diagnostics level is saved all the same and reaches the next set-up: no failure.
    const std::string want = name == "SetSyncDebugUploadFlags" ? "" : "syncapp: not setup";
    EXPECT_EQ(invoke(*c.calls), want) << name;
    // Guards back() below, which must not be called on an empty list.
    ASSERT_FALSE(c.f.sync.calls.empty()) << name;
    // Compares the beginning only, since a record may carry arguments after the operation's name,
    // as in "GetLog 2147483647".
    EXPECT_TRUE(c.f.sync.calls.back().starts_with(op.at(name))) << name;
  }
}

TEST(SyncCalls, ServiceRefusalsReachTheCallerUnchanged) {
  // op names the service operation that fails with err; invoke makes the API call expected to
  // reach it.
  struct Case {
    std::string name, op;
    Error err;
    Invoke invoke;
  };
  // Cases sharing an operation differ in the error alone, which shows that the call passes the
  // text on and does not choose it. The set-up case also goes through SyncOps, the others straight
  // to the service.
  const std::vector<Case> cases = {
      {"trigger while continuous", "Trigger",
       errors::New("sync is not setup as triggered. run 'qorsa-cli sync stop' and then retry"),
       [](localapi::SyncApi& c) {
         Stream<api::TriggerSyncResponse> s;
         return c.SyncTrigger(concurrent::Background(), api::TriggerSyncRequest(), s.sender()).Message();
       }},
      {"trigger while a round runs", "Trigger", errors::New("sync already running"),
       [](localapi::SyncApi& c) {
         Stream<api::TriggerSyncResponse> s;
         return c.SyncTrigger(concurrent::Background(), api::TriggerSyncRequest(), s.sender()).Message();
       }},
      {"dump into a file", "SyncDumpTrees", errors::New("provided path [/tmp/x] is not a folder"),
       [](localapi::SyncApi& c) {
         api::UploadDumpTreesRequest r;
         r.set_path("/tmp/x");
         return Text(c.SyncDumpTrees(r));
       }},
      {"move into the root", "Move",
       coded::Errorf(qerror::Error::SyncMoveEqualOrChild,
                     "sync move destination /home/ann/Sync/a cannot be equal or a child of source"),
       [](localapi::SyncApi& c) {
         api::MoveSyncRequest r;
         r.set_newroot("/home/ann/Sync/a");
         return Text(c.SyncMove(r));
       }},
      {"move to a full disk", "Move", coded::Errorf(qerror::Error::SyncMoveNotEnoughSpace,
                                                    "not enough space in sync dest: needs 300, have 20"),
       [](localapi::SyncApi& c) {
         api::MoveSyncRequest r;
         r.set_newroot("/mnt/small");
         return Text(c.SyncMove(r));
       }},
      {"set up elsewhere", "Setup", syncapp::ErrAlreadySetup(),
       [](localapi::SyncApi& c) {
         api::SetupSyncRequest r;
         r.set_root("/home/ann/Other");
         return Text(c.SyncSetup(r));
       }},
      {"unresolvable error", "ResolveSyncError", errors::New("TODO"),
       [](localapi::SyncApi& c) {
         return Text(c.ResolveSyncError(concurrent::Background(), api::ResolveSyncErrorRequest()));
       }},
      {"equal paths", "ResolveSyncError", errors::New("no possible fix for equal paths"),
       [](localapi::SyncApi& c) {
         return Text(c.ResolveSyncError(concurrent::Background(), api::ResolveSyncErrorRequest()));
       }},
  };
  for (const auto& c : cases) {
    Calls_ t;
    t.f.sync.fail[c.op] = c.err;
    t.Build();
    // The expected text is taken from the injected error itself, so any wrapping or prefix added
    // on the way would show.
    EXPECT_EQ(c.invoke(*t.calls), c.err.Message()) << c.name;
  }
}

TEST(SyncCalls, StartIsRefusedWhilePausedAndOtherwiseLeavesTriggeredClearAndSaved) {
  Calls_ paused;
  paused.f.settings.mutable_user()->set_paused(true);
  // Set beforehand so that the refusal can be seen to leave it alone.
  paused.f.settings.mutable_sync()->set_triggered(true);
  paused.Build();
  EXPECT_EQ(Text(paused.calls->SyncStart(api::StartSyncRequest())), "cannot start sync while paused");
  // A refusal must come before the service is reached, not merely be answered.
  EXPECT_TRUE(paused.f.sync.calls.empty());
  EXPECT_TRUE(paused.f.settings.sync().triggered());
  EXPECT_EQ(paused.f.saves, 0);

  Calls_ c;
  c.f.settings.mutable_sync()->set_enabled(true);
  c.f.settings.mutable_sync()->set_triggered(true);
  c.Build();
  EXPECT_EQ(Text(c.calls->SyncStart(api::StartSyncRequest())), "");
  EXPECT_EQ(c.f.sync.calls, Calls{"Start"});
  EXPECT_FALSE(c.f.settings.sync().triggered());
  // A lower bound, because the test fixes only that the cleared flag was saved, not how many saves
  // a start takes.
  EXPECT_GE(c.f.saves, 1);

  Calls_ failing;
  // No pause here, so the call gets as far as the service and its error is the answer.
  failing.f.sync.fail["Start"] = errors::New("sync root missing");
  failing.Build();
  EXPECT_EQ(Text(failing.calls->SyncStart(api::StartSyncRequest())), "sync root missing");
}

TEST(SyncCalls, StopSetsTriggeredOnceAndASecondStopSavesNothing) {
  Calls_ c;
  c.f.settings.mutable_sync()->set_enabled(true);
  c.Build();
  // A start that comes while the service stops must find sync triggered already.
  std::vector<bool> triggeredAtStop;
  // Reads the flag at the moment the service is stopping; a look after the call could not tell
  // which of the two came first.
  c.f.sync.onStop = [&] { triggeredAtStop.push_back(c.f.settings.sync().triggered()); };
  EXPECT_EQ(Text(c.calls->SyncStop(api::StopSyncRequest())), "");
  EXPECT_EQ(triggeredAtStop, std::vector<bool>{true});
  EXPECT_TRUE(c.f.settings.sync().triggered());
  // The first stop found the flag clear and saved once. The second finds it set and skips the
  // edit, so the count stays 1 while the service is still asked to stop twice.
  EXPECT_EQ(c.f.saves, 1);
  EXPECT_EQ(Text(c.calls->SyncStop(api::StopSyncRequest())), "");
  EXPECT_EQ(c.f.saves, 1);
  EXPECT_EQ(c.f.sync.calls, (Calls{"Stop", "Stop"}));

  // The stop stands; the failed save is the answer.
  Calls_ failing;
  // The flag starts clear in this fixture, so the stop has to save and meets the failure.
  failing.f.saveFails = errors::New("disk full");
  failing.Build();
  EXPECT_EQ(Text(failing.calls->SyncStop(api::StopSyncRequest())), "disk full");
  EXPECT_EQ(failing.f.sync.calls, Calls{"Stop"});
}

TEST(SyncCalls, ResetFailureIsLoggedAndAnswered) {
  Calls_ c;
  // Deactivate is the service operation behind a reset, so the failure is set under that name.
  c.f.sync.fail["Deactivate"] = errors::New("busy");
  c.Build();
  // Has to exist before the call, so that the line is logged while it captures.
  log::CapturedLog logs;
  EXPECT_EQ(Text(c.calls->SyncReset(api::ResetSyncRequest())), "busy");
  EXPECT_TRUE(logs.Has("sync.reset.err => busy"));
}

TEST(SyncCalls, SetUpAndMoveTakeTheUsersPathForms) {
  Calls_ c;
  c.Build();
  // The last argument replaces a HOME that is already set, so the expected paths do not depend on
  // who runs the test.
  setenv("HOME", "/home/ann", 1);
  api::SetupSyncRequest setup;
  setup.set_root("~/Sync/");
  setup.add_selectivelyignoredpaths("Photos");
  setup.add_selectivelyignoredpaths("/Music");
  EXPECT_EQ(Text(c.calls->SyncSetup(setup)), "");
  api::MoveSyncRequest move;
  move.set_newroot("$HOME/Elsewhere");
  EXPECT_EQ(Text(c.calls->SyncMove(move)), "");
  // The root lost its tilde and its trailing slash, and $HOME was expanded for the move. The
  // ignored paths show up unchanged, one with a slash and one without.
  EXPECT_EQ(c.f.sync.calls, (Calls{"Setup /home/ann/Sync -Photos -/Music", "Move /home/ann/Elsewhere"}));
  // A set-up alone leaves sync enabled but not running continuously, and the move after it changes
  // neither flag.
  EXPECT_TRUE(c.f.settings.sync().enabled());
  EXPECT_TRUE(c.f.settings.sync().triggered());
}

TEST(SyncCalls, LinesAndItemsAreStreamedOnePerMessage) {
  Calls_ c;
  c.f.sync.lines = {"2026-12-16 10:00:00 +0000 UTC :: Upload /a", "2026-12-16 10:00:01 +0000 UTC :: Download /b"};
  ::changelist::Item a, b;
  a.set_path("/a");
  b.set_path("/b");
  c.f.sync.items = {a, b};
  c.Build();

  Stream<api::TriggerSyncResponse> trig;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(c.calls->SyncTrigger(concurrent::Background(), api::TriggerSyncRequest(), trig.sender()));
  ASSERT_EQ(trig.sent.size(), 2u);
  EXPECT_EQ(trig.sent[1].value(), c.f.sync.lines[1]);

  Stream<api::WatchSyncResponse> watch;
  ASSERT_FALSE(c.calls->SyncWatch(concurrent::Background(), api::WatchSyncRequest(), watch.sender()));
  // Two lines plus the empty opening message make three, which is why the second line is at index
  // 2 here and at index 1 in the triggered stream.
  ASSERT_EQ(watch.sent.size(), 3u);
  EXPECT_EQ(watch.sent[0].line(), "") << "the first message only tells that the stream is up";
  EXPECT_EQ(watch.sent[2].line(), c.f.sync.lines[1]);

  Stream<api::SyncChangeListResponse> items;
  ASSERT_FALSE(c.calls->StreamSyncChangeList(concurrent::Background(), api::SyncChangeListRequest(), items.sender()));
  ASSERT_EQ(items.sent.size(), 2u);
  // Two items arrived as two messages with one item each, not as one message with both.
  EXPECT_EQ(items.sent[1].items_size(), 1);
  EXPECT_EQ(items.sent[1].items(0).path(), "/b");

  api::LogSyncRequest log;
  // The shift needs a 64-bit operand: the result, 1099511627776, does not fit an int.
  log.set_n(int64_t{1} << 40);
  auto lines = c.calls->SyncLog(log);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->lines_size(), 2);
  EXPECT_EQ(c.f.sync.calls.back(), "GetLog 2147483647") << "a count past an int is clamped, not wrapped";
}

TEST(SyncCalls, TheTriggeredRoundRunsUnderTheRequestsContext) {
  Calls_ c;
  c.f.sync.lines = {"one"};
  // Answers the state of the context it was given, so the test fails if the call passes on a
  // context other than the request's.
  c.f.sync.onTrigger = [](const concurrent::Context& ctx) { return ctx.Err(); };
  c.Build();
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  Stream<api::TriggerSyncResponse> live;
  ASSERT_FALSE(c.calls->SyncTrigger(ctx, api::TriggerSyncRequest(), live.sender()));
  EXPECT_EQ(live.sent.size(), 1u);
  // The same calls and the same context are used again, so the cancellation is all that differs
  // from the round above.
  cancel();
  Stream<api::TriggerSyncResponse> gone;
  EXPECT_EQ(c.calls->SyncTrigger(ctx, api::TriggerSyncRequest(), gone.sender()).Message(),
            concurrent::Canceled().Message())
      << "a request cancelled by its client ends its round";
  EXPECT_TRUE(gone.sent.empty());
}

TEST(SyncCalls, AFailedSendEndsTheStreamWithItsError) {
  Calls_ c;
  c.f.sync.lines = {"one", "two"};
  c.Build();
  Stream<api::WatchSyncResponse> first;
  // Refuses the empty opening message, which is sent before the service is asked to watch.
  first.failAt = 0;
  EXPECT_EQ(c.calls->SyncWatch(concurrent::Background(), api::WatchSyncRequest(), first.sender()).Message(),
            "client gone");
  EXPECT_TRUE(c.f.sync.calls.empty()) << "no watch after the first send failed";
  Stream<api::TriggerSyncResponse> trig;
  // The first line gets through and the second is refused, so here the error has to travel back
  // through the service's Trigger.
  trig.failAt = 1;
  EXPECT_EQ(c.calls->SyncTrigger(concurrent::Background(), api::TriggerSyncRequest(), trig.sender()).Message(),
            "client gone");
}

TEST(SyncCalls, ChangeListAnswersTheItemsOrOnlyTheError) {
  Calls_ c;
  ::changelist::Item a;
  a.set_path("/a");
  // The same item twice: the answer must hold both, since the call merges nothing.
  c.f.sync.items = {a, a};
  c.Build();
  api::SyncChangeListRequest r;
  r.set_count(10);
  r.set_startat(1700000000000);
  auto out = c.calls->SyncChangeList(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->items_size(), 2);
  // A count within range and the start value reach the service as they were sent.
  EXPECT_EQ(c.f.sync.calls.back(), "GetChangeListSync 10 1700000000000");
  // Set after a successful call on the same fixture, so only the failure can explain the changed
  // answer.
  c.f.sync.fail["GetChangeListSync"] = errors::New("change log closed");
  EXPECT_EQ(Text(c.calls->SyncChangeList(r)), "change log closed");
}

TEST(SyncCalls, GetSyncSelectiveAnswersTheServicesList) {
  Calls_ c;
  c.f.sync.selective = {"/Photos", "/Music"};
  c.Build();
  auto out = c.calls->GetSyncSelective(api::GetSyncSelectiveRequest());
  ASSERT_TRUE(out);
  // Compared as a vector, so the order counts as well as the content.
  EXPECT_EQ(std::vector<std::string>(out->selective().begin(), out->selective().end()), c.f.sync.selective);
  api::SetSyncSelectiveRequest set;
  set.add_selective("Photos");
  set.add_selective("/Music");
  EXPECT_EQ(Text(c.calls->SetSyncSelective(set)), "");
  // "Photos" reaches the service without a slash added: the call leaves the form of the paths to
  // the service.
  EXPECT_EQ(c.f.sync.calls.back(), "SetSyncSelective Photos /Music");
}

// Turns each message into one line of text, such as "remote Photos true 700", so that a whole
// stream compares as a list, order included.
std::vector<std::string> Rendered(const std::vector<api::SyncSelectiveMetadataResponse>& sent) {
  std::vector<std::string> out;
  for (const auto& m : sent) {
    if (m.has_remote()) out.push_back(fmt::format("remote {} {} {}", m.remote().name(), m.remote().isfolder(), m.remote().size()));
    if (m.has_local()) out.push_back(fmt::format("local {} {} {}", m.local().name(), m.local().isfolder(), m.local().size()));
    // The total is a plain number, so the set case is asked for: that tells a total of 0 from a
    // message without one.
    if (m.Item_case() == api::SyncSelectiveMetadataResponse::kTotalRemoteSize) {
      out.push_back(fmt::format("total {}", m.totalremotesize()));
    }
  }
  return out;
}

TEST(SyncCalls, SelectiveMetadataSendsRemoteThenLocalThenTheTotal) {
  struct Case {
    std::string name;
    bool sizes;
    Error localFails, remoteFails;
    std::string error;
    std::vector<std::string> sent;
  };
  // Without sizes the bytes are 0 and no total follows. With sizes the remote part opens with an
  // entry whose name is empty, hence the two spaces. A failing local walk changes nothing in what
  // is expected, because its error is dropped. A failing remote listing keeps the entries already
  // sent and ends the stream there, without local entries or total.
  const std::vector<Case> cases = {
      {"names only", false, {}, {}, "", {"remote Photos true 0", "local Photos true 0", "local a.txt false 0"}},
      {"with sizes", true, {}, {}, "",
       {"remote  false 0", "remote Photos true 700", "local Photos true 600", "local a.txt false 5", "total 705"}},
      {"no sync folder", true, syncapp::ErrNotSetup(), {}, "",
       {"remote  false 0", "remote Photos true 700", "local Photos true 600", "local a.txt false 5", "total 705"}},
      {"remote listing fails", true, {}, errors::New("service unavailable"), "service unavailable",
       {"remote  false 0", "remote Photos true 700"}},
  };
  for (const auto& c : cases) {
    Calls_ t;
    t.f.remote = {{"Photos", true, 700}};
    // Differs from the 700 bytes of the one named entry, so a total summed from that entry would
    // be noticed.
    t.f.remoteTotal = 705;
    t.f.remoteFails = c.remoteFails;
    t.f.sync.local = {{"Photos", true, 600}, {"a.txt", false, 5}};
    // An empty Error under this key means no failure, so the same line serves every case.
    t.f.sync.fail["SyncLocalSelectiveMetadata"] = c.localFails;
    t.Build();
    api::SyncSelectiveMetadataRequest r;
    r.set_includebytecounts(c.sizes);
    Stream<api::SyncSelectiveMetadataResponse> s;
    EXPECT_EQ(t.calls->SyncSelectiveMetadata(concurrent::Background(), r, s.sender()).Message(), c.error) << c.name;
    EXPECT_EQ(Rendered(s.sent), c.sent) << c.name;
  }
}

}  // namespace
}  // namespace qorsa::synccalls
