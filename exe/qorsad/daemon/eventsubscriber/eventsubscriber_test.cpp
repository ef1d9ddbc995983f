/*
 * Checks which paths reach the callbacks, in what order, and when a callback is dropped. The first
 * test calls Offer, which runs the callbacks before it returns; the others go through Add, whose
 * offering runs on a task of its own. Tests that expect a path from Add therefore wait on a
 * promise, for ten seconds at the longest.
 */
#include "exe/qorsad/daemon/eventsubscriber/eventsubscriber.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "pkg/events/qnote/event.h"

namespace qorsa::eventsubscriber {
namespace {

using namespace std::chrono_literals;
using remotepath::RPath;

TEST(EventManager, ACallbackThatAnswersFalseIsCalledOnceAndTheOthersKeepTheirOrder) {
  EventManager m;
  std::vector<std::string> calls;
  m.Subscribe([&](const RPath& p) { calls.push_back("a " + p.String()); return true; });
  m.Subscribe([&](const RPath& p) { calls.push_back("b " + p.String()); return false; });
  m.Subscribe([&](const RPath& p) { calls.push_back("c " + p.String()); return true; });
  // The second callback answers false for /x, so Offer leaves it out of the kept list and /y
  // reaches the other two alone.
  m.Offer(RPath(remotepath::Sync, "/x"));
  m.Offer(RPath(remotepath::Sync, "/y"));
  EXPECT_EQ(calls, (std::vector<std::string>{"a /sync/x", "b /sync/x", "c /sync/x", "a /sync/y", "c /sync/y"}));
}

TEST(EventManager, PushEventsOfferTheirSourcePathOnly) {
  EventManager m;
  std::promise<RPath> got;
  // A promise takes one value and a second set_value would throw; answering false drops the
  // callback after its first path.
  m.Subscribe([&](const RPath& p) {
    got.set_value(p);
    return false;
  });
  qnote::Event move;
  move.Family = qnote::FamilyPath;
  move.Type_ = 11;
  move.D.From = qnote::QnotePath("/alice/Qorsa/Sync/old/a.txt");
  move.D.To = qnote::QnotePath("/alice/Qorsa/Sync/new/a.txt");
  m.Add(move);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), RPath(remotepath::Sync, "/old/a.txt"));
}

TEST(EventManager, AnotherTopFolderIsADeviceNameOfTheBackupModule) {
  EventManager m;
  std::promise<RPath> got;
  m.Subscribe([&](const RPath& p) {
    got.set_value(p);
    return false;
  });
  qnote::Event e;
  e.Family = qnote::FamilyPath;
  e.Type_ = qnote::TypeNewUpload;
  // Laptop stays as the first element of the Backup path, whereas Qorsa/Sync in the test above is
  // cut from the Sync path.
  e.D.From = qnote::QnotePath("/alice/Laptop/docs/a.txt");
  m.Add(e);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), RPath(remotepath::Backup, "/Laptop/docs/a.txt"));
}

TEST(EventManager, AnEventBeforeAnySubscriptionIsNotOfferedToALaterOne) {
  EventManager m;
  auto upload = [](const char* path) {
    qnote::Event e;
    e.Family = qnote::FamilyPath;
    e.Type_ = qnote::TypeNewUpload;
    e.D.From = qnote::QnotePath(path);
    return e;
  };
  // No subscription exists yet, so Add returns without starting a task. Had this path been kept
  // for later, it would have filled the promise before after.txt.
  m.Add(upload("/alice/Qorsa/Sync/before.txt"));
  std::promise<RPath> got;
  m.Subscribe([&](const RPath& p) {
    got.set_value(p);
    return false;
  });
  m.Add(upload("/alice/Qorsa/Sync/after.txt"));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), RPath(remotepath::Sync, "/after.txt"));
}

TEST(EventManager, AnEventWithoutAConvertiblePathCallsNothingAndDropsNothing) {
  EventManager m;
  int calls = 0;
  m.Subscribe([&](const RPath&) { ++calls; return false; });
  qnote::Event e;
  e.Family = qnote::FamilyMeta;
  e.Type_ = 43;  // no path at all
  m.Add(e);
  m.Stop();  // waits for any offering task
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qorsa::eventsubscriber
