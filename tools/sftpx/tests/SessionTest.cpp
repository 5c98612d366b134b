// The session against the scripted server, for the limits that the command line cannot reach
// cheaply.
#include <gtest/gtest.h>

#include "Session.h"

namespace sftpx {
namespace {

struct ScriptedSession {
  ScriptedSession() {
    std::string error;
    started = transport.Start({SCRIPTED_SERVER}, &error) && session.Connect(3, &error);
  }
  Transport transport;
  Session session{transport};
  bool started = false;
};

// /huge holds 200 000 entries (about 4 MB on the wire), /huge-links as many links, which the
// engine holds back until the directory ends: a limit of 1 MiB is passed by either.
// The listing is stopped; the next one gets its own entries, none of the stopped one's.
TEST(Session, ListingPastTheLimitFailsAndIsStopped) {
  for (const char* dir : {"/huge", "/huge-links"}) {
    SCOPED_TRACE(dir);
    ScriptedSession s;
    ASSERT_TRUE(s.started);
    s.session.set_listing_limit(1 << 20);
    std::vector<RemoteEntry> entries;
    EXPECT_EQ(s.session.List(dir, &entries).result, kListingTooLong);
    EXPECT_TRUE(entries.empty());
    ASSERT_TRUE(s.session.alive());
    ASSERT_TRUE(s.session.List("/d/sub", &entries).ok());
    std::vector<std::string> names;
    for (const RemoteEntry& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "../../y", "fine"}));
  }
}

TEST(Session, LargeListingWithinTheDefaultLimitSucceeds) {
  ScriptedSession s;
  ASSERT_TRUE(s.started);
  std::vector<RemoteEntry> entries;
  ASSERT_TRUE(s.session.List("/huge", &entries).ok());
  EXPECT_EQ(entries.size(), 200000u);
  EXPECT_EQ(entries.back().name, "n199999");
  EXPECT_TRUE(s.session.alive());
}

std::vector<std::string> Names(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> names;
  for (const RemoteEntry& e : entries) names.push_back(e.name);
  return names;
}

// More directories than go on the wire at once, some missing: each one's outcome and entries
// in its own place, as a List of it alone gives them. Past the limit, the listings that did not
// end in time fail as too long, and the session lists on. (The server's handle of a directory
// is its path: each is listed once at a time.)
TEST(Session, ManyListingsSideBySideKeepEachOnesEntries) {
  ScriptedSession s;
  ASSERT_TRUE(s.started);
  std::vector<std::string> paths = {"/d/sub", "/nul"};
  std::string loop;
  for (int i = 0; i < 300; ++i) {
    loop += "/loop";
    paths.push_back(i % 2 == 0 ? loop : "/missing" + std::to_string(i));
  }
  std::vector<std::vector<RemoteEntry>> entries;
  const std::vector<Outcome> outcomes = s.session.ListMany(paths, &entries);
  ASSERT_EQ(outcomes.size(), paths.size());
  ASSERT_EQ(entries.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<RemoteEntry> alone;
    const Outcome one = s.session.List(paths[i], &alone);
    EXPECT_EQ(outcomes[i].ok(), one.ok());
    EXPECT_EQ(outcomes[i].missing(), one.missing());
    EXPECT_EQ(Names(entries[i]), Names(alone));
  }
  s.session.set_listing_limit(1 << 20);
  const std::vector<Outcome> limited = s.session.ListMany({"/huge", "/d/sub", "/huge-links"}, &entries);
  EXPECT_EQ(limited[0].result, kListingTooLong);
  EXPECT_EQ(limited[2].result, kListingTooLong);
  EXPECT_TRUE(entries[0].empty());
  ASSERT_TRUE(s.session.alive());
  std::vector<RemoteEntry> after;
  ASSERT_TRUE(s.session.List("/d/sub", &after).ok());
  EXPECT_EQ(Names(after), (std::vector<std::string>{".", "..", "../../y", "fine"}));
}

// A session whose server went away starts over on a new one: nothing of the old engine's is
// waited for, and the new exchange and requests work.
TEST(Session, RestartsOnANewTransportAfterItsServerEnded) {
  Transport gone;
  std::string error;
  ASSERT_TRUE(gone.Start({"/bin/true"}, &error)) << error;
  Session session(gone);
  EXPECT_FALSE(session.Connect(3, &error));
  EXPECT_FALSE(session.alive());
  Transport again;
  ASSERT_TRUE(again.Start({SCRIPTED_SERVER}, &error)) << error;
  session.Restart(again);
  ASSERT_TRUE(session.Connect(3, &error)) << error;
  std::vector<RemoteEntry> entries;
  EXPECT_TRUE(session.List("/d/sub", &entries).ok());
  EXPECT_EQ(Names(entries), (std::vector<std::string>{".", "..", "../../y", "fine"}));
}

}  // namespace
}  // namespace sftpx
