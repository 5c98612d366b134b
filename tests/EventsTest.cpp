#include <gtest/gtest.h>

#include "FakeHost.h"

namespace {

TEST(StatusToResult, FullTable) {
  // Rows: actions; columns: status 1 (EOF), 2 (NO_SUCH_FILE), 3 (PERMISSION_DENIED), 4, 8, and
  // the internal statuses 9 and 12.
  struct Row {
    int action;
    int results[7];
  };
  const Row rows[] = {
      {2, {0, 12, 6, 12, 12, 12, 12}},  {3, {0, 12, 6, 12, 12, 12, 12}},
      {4, {0, 12, 6, 12, 12, 12, 12}},  {6, {0, 12, 6, 12, 12, 12, 12}},
      {7, {0, 12, 6, 12, 12, 12, 12}},  {12, {0, 12, 6, 12, 12, 12, 12}},
      {5, {12, 12, 6, 12, 12, 12, 12}}, {8, {12, 12, 6, 12, 12, 12, 12}},
      {9, {12, 3, 12, 12, 12, 12, 12}}, {0, {12, 12, 12, 12, 12, 12, 12}},
      {1, {12, 12, 12, 12, 12, 12, 12}}, {10, {12, 12, 12, 12, 12, 12, 12}},
      {11, {12, 12, 12, 12, 12, 12, 12}}, {13, {12, 12, 12, 12, 12, 12, 12}},
      {-1, {12, 12, 12, 12, 12, 12, 12}}, {1000, {12, 12, 12, 12, 12, 12, 12}},
  };
  const unsigned statuses[] = {1, 2, 3, 4, 8, 9, 12};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    EXPECT_EQ(StatusToResult(row.action, 0), 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(StatusToResult(row.action, statuses[i]), row.results[i]) << statuses[i];
  }
}

TEST(NotifyListener, SilencedJobsAreDroppedAsTrue) {
  FakeHost host;
  host.answer = [](CSftpSubsystemEvent*) { return static_cast<unsigned char>(0); };
  CSftpJob job(SFTP_ACTION_RECEIVE_FILE, "/f", nullptr);
  CSftpWriteFileEvent event;
  EXPECT_FALSE(NotifyListener(&host, &job, &event));
  EXPECT_FALSE(NotifyListener(&host, nullptr, &event));
  job.notify = false;
  EXPECT_TRUE(NotifyListener(&host, &job, &event));
  EXPECT_EQ(host.events.size(), 2u);
}

TEST(EventRecords, Defaults) {
  CSftpInitVersionEvent v;
  EXPECT_EQ(v.action, SFTP_ACTION_INIT_VERSION);
  EXPECT_STREQ(v.newline, "\r\n");
  CSftpReadFileEvent r;
  EXPECT_EQ(r.action, SFTP_ACTION_SEND_FILE);
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_EQ(r.length, 0u);
  CSftpWriteFileEvent w;
  EXPECT_EQ(w.action, SFTP_ACTION_RECEIVE_FILE);
  CSftpListDirectoryEvent l;
  EXPECT_EQ(l.action, SFTP_ACTION_LIST_DIRECTORY);
  EXPECT_EQ(l.name, nullptr);
  EXPECT_FALSE(l.finished);
  CSftpRealPathEvent p;
  EXPECT_EQ(p.action, SFTP_ACTION_REAL_PATH);
  EXPECT_EQ(p.path, nullptr);
  CSftpSubsystemEvent e(SFTP_ACTION_PACKET_TOO_LARGE);
  EXPECT_EQ(e.result, 0);
}

}  // namespace
