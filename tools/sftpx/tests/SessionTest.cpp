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

}  // namespace
}  // namespace sftpx
