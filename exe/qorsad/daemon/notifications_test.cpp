#include "exe/qorsad/daemon/notifications.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

namespace qorsa::daemon {
namespace {
namespace notifications_test {

using namespace std::chrono_literals;

api::Notification Note(const std::string& path) {
  api::Notification n;
  n.set_path(path);
  return n;
}

TEST(Notifications, EveryOpenQueueGetsEachNotification) {
  Notifications notes(true);
  auto a = notes.Add();
  auto b = notes.Add();
  notes.Remove({concurrent::Chan<api::Notification>::Make(0), concurrent::Chan<concurrent::Unit>::Make()});  // never added
  notes.Remove(a);
  std::thread sender([&] { notes.Send(Note("hi")); });
  auto got = b.C.Recv();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path(), "hi");
  EXPECT_FALSE(a.C.TryRecv().has_value());
}

TEST(Notifications, TheCommandLineEditionSendsNone) {
  Notifications notes(false);
  auto q = notes.Add();
  notes.Send(Note("hi"));  // would block without a receiver if it sent
  EXPECT_FALSE(q.C.TryRecv().has_value());
}

TEST(Notifications, AStreamEndsWithItsContextOrItsFirstFailedSend) {
  Notifications notes(true);
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  std::atomic<int> sent{0};
  auto stream = std::async(std::launch::async, [&, ctx = ctx] {
    return notes.Stream(ctx, [&](const api::GetUserNotificationsResponse& m) {
      EXPECT_EQ(m.notification().path(), "one");
      ++sent;
      return Error();
    });
  });
  // A send before the stream has its queue reaches nobody; send until one arrived.
  EXPECT_TRUE(testsupport::Eventually([&] {
    notes.Send(Note("one"));
    return sent > 0;
  }));
  cancel();
  ASSERT_EQ(stream.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(stream.get(), concurrent::Canceled()));
  notes.Send(Note("after"));  // the ended stream's queue is gone: this does not block

  auto failing = std::async(std::launch::async, [&] {
    return notes.Stream(concurrent::Background(),
                        [](const api::GetUserNotificationsResponse&) { return errors::New("client gone"); });
  });
  // Sends race the stream's end: none may wait for a subscriber that has left.
  std::atomic<bool> ended{false};
  std::thread again([&] {
    while (!ended) notes.Send(Note("x"));
    for (int i = 0; i < 100; ++i) notes.Send(Note("late"));
  });
  EXPECT_EQ(failing.get().Message(), "client gone");
  ended = true;
  again.join();
}

}  // namespace notifications_test
}  // namespace
}  // namespace qorsa::daemon
