/*
 * Checks how push-event JSON becomes an Event and goes back to text. Frames enter through
 * DecodeFrame, which expects the "EVENT" wrapper, while Save and Load work on the bare event
 * object inside it. The cases cover names that match no entry, fields of the wrong form, the Date
 * fallback and the numeric type groups. Results are asserted before they are dereferenced, so a
 * failed decode ends the test with its message.
 */
#include "pkg/events/qnote/event.h"

#include <gtest/gtest.h>

namespace qorsa::qnote {
namespace {
namespace event_test {

// A family or type name that matches nothing does not fail the decode: it leaves a 0, and one 0 is
// enough to make Valid() false. Matching is case-sensitive, so "photoadded" gives type 0 and
// "path" gives family 0. That last row still reads DELETE as type 2, yet its kind is Other because
// the family is not PATH.
TEST(Event, DecodesEachFamilyWithItsFields) {
  struct Case {
    const char* frame;
    EventFamily family;
    EventType type;
    events::EventType kind;
    bool valid;
  } cases[] = {
      {R"({"EVENT":{"T":"PATH","ST":"MOVE_DIR","U":"u1","D":{"FROM":"/u1/Qorsa/Sync/a","TO":"/u1/Qorsa/Sync/b"}}})",
       FamilyPath, 16, events::EventType::Path, true},
      {R"({"EVENT":{"T":"META","ST":"ACCOUNT_QUOTA_LOCKED","U":"u1"}})", FamilyMeta, 48, events::EventType::Other, true},
      {R"({"EVENT":{"T":"PHOTOS","ST":"PhotoAdded","U":"u1"}})", FamilyPhotos, 19, events::EventType::Other, true},
      {R"({"EVENT":{"T":"PHOTOS","ST":"photoadded"}})", FamilyPhotos, 0, events::EventType::Other, false},
      {R"({"EVENT":{"T":"path","ST":"DELETE"}})", 0, 2, events::EventType::Other, false},
      {R"({"PONG":"OK"})", 0, 0, events::EventType::Other, false},  // no EVENT: an empty event
      {R"({"EVENT":{"T":"META","ST":"SUBSCRIPTION_CHANGE"},"OTHER":1})", FamilyMeta, 53, events::EventType::Other, true},
  };
  for (const auto& c : cases) {
    auto e = DecodeFrame(c.frame);
    ASSERT_TRUE(e) << c.frame << ": " << e.error().Message();
    EXPECT_EQ(e->Family, c.family) << c.frame;
    EXPECT_EQ(e->Type_, c.type) << c.frame;
    EXPECT_EQ(e->Type(), c.kind) << c.frame;
    EXPECT_EQ(e->Valid(), c.valid) << c.frame;
  }
}

TEST(Event, DataFieldsAndTheirErrors) {
  auto e = DecodeFrame(
      R"({"EVENT":{"T":"PATH","ST":"NEW_UPLOAD","U":"u1","A":"web","uuid":"id-9","TS":1700000000999,
          "Date":"2024-03-01T10:00:00.123456789Z",
          "D":{"FROM":"/u1/Qorsa/Sync/a.txt","md5":"0123456789abcdef0123456789abcdef","size":"123",
               "modified":"2024-02-29-T23:59:58Z","x-id":"x1","actorDevice":"dev","checksums":["c1","c2"]}}})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Username, "u1");
  EXPECT_EQ(e->Actor, "web");
  EXPECT_EQ(e->UUID, "id-9");
  EXPECT_EQ(e->Timestampms, 1700000000999);
  // The frame's own Date wins over TS: the nanoseconds are 123456789, not anything taken from the
  // 999 ms of the timestamp.
  EXPECT_EQ(e->Date.Nanosecond(), 123456789);
  // The size travels as a JSON string; the first bad row below shows that a bare number is
  // refused.
  EXPECT_EQ(e->D.Size, 123);
  // "modified" has a dash before the T, unlike "Date". 23:59:58Z on 29 February is two seconds
  // before 1709251200, the start of 1 March.
  EXPECT_EQ(e->D.Modified.Unix(), 1709251198);
  EXPECT_EQ(e->D.XID, "x1");
  EXPECT_EQ(e->Checksums(), (std::vector<std::string>{"c1", "c2"}));
  // Only FROM is set, so the absent destination adds no path.
  EXPECT_EQ(e->Paths().size(), 1u);
  EXPECT_FALSE(e->IsDelete());
  EXPECT_TRUE(e->String().starts_with("NEW_UPLOAD path:(/u1/Qorsa/Sync/a.txt) mod:(1709251198 => ")) << e->String();

  struct Bad {
    const char* frame;
    // Matched as a substring, so wrapping text around it may change freely.
    const char* text;  // a part of the error
  } bad[] = {
      {R"({"EVENT":{"D":{"size":123}}})", "eventdata.unmarshal"},
      {R"({"EVENT":{"D":{"size":"12x"}}})", "eventdata.unmarshal.size"},
      {R"({"EVENT":{"D":{"modified":"2024-02-29T23:59:58Z"}}})", "eventdata.unmarshal.modified"},
      {R"({"EVENT":{"Date":"yesterday"}})", "parse.event.Date"},
      {R"({"EVENT":{"U":7}})", "U"},
      {R"({"EVENT":"text"})", "not an object"},
      {R"(["EVENT"])", "not a JSON object"},
      {R"({"EVENT":)", "not a JSON object"},
  };
  for (const auto& b : bad) {
    auto r = DecodeFrame(b.frame);
    ASSERT_FALSE(r) << b.frame;
    EXPECT_NE(r.error().Message().find(b.text), std::string::npos) << b.frame << ": " << r.error().Message();
  }
}

// Without a Date, 1700000000999 ms becomes 1700000000 s and the 999 ms are dropped.
TEST(Event, DateFallsBackToWholeSecondsOfTheTimestamp) {
  auto e = DecodeFrame(R"({"EVENT":{"TS":1700000000999}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Date.Unix(), 1700000000);
  EXPECT_EQ(e->Date.Nanosecond(), 0);
  auto withOffset = DecodeFrame(R"({"EVENT":{"Date":"2024-03-01T12:00:00.5+02:00"}})");
  ASSERT_TRUE(withOffset);
  // 12:00 at +02:00 is 10:00 UTC; Unix() leaves out the half second.
  EXPECT_EQ(withOffset->Date.Unix(), 1709287200);
}

TEST(Event, SaveAndLoadKeepTheFields) {
  Event e;
  e.Username = "u1";
  e.Actor = "a";
  e.Family = FamilyPath;
  e.Type_ = 15;
  // An odd nanosecond and a non-UTC offset show that both survive the text form as the same
  // instant.
  e.Date = datetime::Time::FromUnix(1709287200, 5).In(3600);
  e.UUID = "id";
  e.Timestampms = 1709287200000;
  e.D.From = QnotePath("/u1/Qorsa/Sync/a");
  e.D.To = QnotePath("/u1/Qorsa/Sync/b");
  e.D.Size = -1;
  e.D.Modified = datetime::Time::FromUnix(1709251198, 0);
  e.D.Checksums = {"c"};
  std::string saved = e.Save();
  // The output starts with the event's own keys, without the "EVENT" wrapper, which is why Load
  // and not DecodeFrame reads it back.
  EXPECT_TRUE(saved.starts_with(R"({"T":"PATH","ST":"MOVE_FILE","U":"u1","A":"a","Date":)")) << saved;
  Event back;
  ASSERT_FALSE(back.Load(saved));
  EXPECT_EQ(back.Family, e.Family);
  EXPECT_EQ(back.Type_, e.Type_);
  EXPECT_TRUE(back.Date.Equal(e.Date));
  EXPECT_EQ(back.D.Size, -1);
  EXPECT_TRUE(back.D.Modified.Equal(e.D.Modified));
  EXPECT_EQ(back.Paths(), (std::vector<QnotePath>{QnotePath("/u1/Qorsa/Sync/a"), QnotePath("/u1/Qorsa/Sync/b")}));
  EXPECT_EQ(back.String(), "PATH MOVE_FILE - /u1/Qorsa/Sync/a => /u1/Qorsa/Sync/b");

  Event empty;
  ASSERT_FALSE(back.Load(empty.Save()));
  // An empty list is written as null rather than [], and Load has just accepted that form.
  EXPECT_NE(empty.Save().find(R"("checksums":null)"), std::string::npos);

  // The missed-events marker has no names and reads back as family and type 0.
  Event marker;
  marker.Family = FamilyMissed;
  marker.Type_ = TypeMissed;
  EXPECT_EQ(marker.Type(), events::EventType::EventsMissing);
  ASSERT_FALSE(back.Load(marker.Save()));
  EXPECT_EQ(back.Family, 0);
  EXPECT_EQ(back.Type_, 0);
}

TEST(Event, TypeProperties) {
  EXPECT_EQ(TypeString(0), "INVALID_EVENT_TYPE");
  EXPECT_EQ(TypeString(54), "INVALID_EVENT_TYPE");
  EXPECT_EQ(TypeString(53), "SUBSCRIPTION_CHANGE");
  EXPECT_EQ(FamilyString(4), "INVALID_EVENT_FAMILY");
  std::vector<int> deletes, dirs, shares;
  // Runs past 54 so that numbers without a name are also shown to belong to no group.
  for (int t = 0; t <= 60; ++t) {
    if (IsDeleteType(EventType(t))) deletes.push_back(t);
    if (IsDirType(EventType(t))) dirs.push_back(t);
    if (IsShareType(EventType(t))) shares.push_back(t);
    // Only 1 to 53 can make the round trip; 0 and 54 both print the same invalid text.
    if (t >= 1 && t <= 53) {
      EXPECT_EQ(TypeFromString(TypeString(EventType(t))), t);
    }
  }
  EXPECT_EQ(deletes, (std::vector<int>{2, 3, 12, 13}));
  EXPECT_EQ(dirs, (std::vector<int>{3, 8, 11, 12, 16, 17}));
  EXPECT_EQ(shares, (std::vector<int>{33, 34, 35, 36, 37, 38, 39, 40, 41, 42}));
  EXPECT_EQ(events::String(events::EventType(9)), "Other");
}

}  // namespace event_test
}  // namespace
}  // namespace qorsa::qnote
