/*
 * Checks the small parts of the event layer that a host can observe, with no SFTP conversation
 * running. Server statuses become result codes depending on the action, the public constants hold
 * fixed numbers, an event passed to the listener comes back as true or false, and new event
 * records start with known fields. The tests share no state, and only the listener test needs a
 * FakeHost, which supplies the answer and records the events that reach it.
 */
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
  // A status of 1 gives 0 only for actions 2, 3, 4, 6, 7 and 12. Action numbers outside the
  // enumeration, here -1 and 1000, must still give 12 and not fall through to success.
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
  // Paired by index with Row::results, so both must keep the same order and length. For action 9,
  // index 1 is status 2 and expects 3, while index 2 is status 3 and expects 12.
  const unsigned statuses[] = {1, 2, 3, 4, 8, 9, 12};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    EXPECT_EQ(StatusToResult(row.action, 0), 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(StatusToResult(row.action, statuses[i]), row.results[i]) << statuses[i];
  }
}

// Hosts see these as numbers, in events and in their own switches: each keeps its value.
TEST(PublicConstants, NumericValues) {
// The stringized name labels a failing row, and the cast lets constants of different types share
// one field.
#define ROW(constant, value) {#constant, static_cast<long long>(constant), value}
  const struct {
    const char* name;
    long long actual;
    long long value;
  } cases[] = {
      ROW(SFTP_ACTION_INIT_VERSION, 0),      ROW(SFTP_ACTION_REAL_PATH, 1),
      ROW(SFTP_ACTION_REMOVE_DIR, 2),        ROW(SFTP_ACTION_CREATE_DIR, 3),
      ROW(SFTP_ACTION_LIST_DIRECTORY, 4),    ROW(SFTP_ACTION_CHANGE_PERMISSION, 5),
      ROW(SFTP_ACTION_REMOVE_FILE, 6),       ROW(SFTP_ACTION_RECEIVE_FILE, 7),
      ROW(SFTP_ACTION_SEND_FILE, 8),         ROW(SFTP_ACTION_RENAME_FILE, 9),
      ROW(SFTP_ACTION_RESERVED, 10),         ROW(SFTP_ACTION_SEND_PROGRESS, 11),
      ROW(SFTP_ACTION_NEW_FILE, 12),         ROW(SFTP_ACTION_PACKET_TOO_LARGE, 13),
      ROW(SFTP_RESULT_OK, 0),                ROW(SFTP_RESULT_VERSION_FAILED, 2),
      ROW(SFTP_RESULT_NO_SUCH_FILE, 3),      ROW(SFTP_RESULT_REALPATH_FAILED, 4),
      ROW(SFTP_RESULT_PERMISSION_DENIED, 6), ROW(SFTP_RESULT_LIST_FAILED, 8),
      ROW(SFTP_RESULT_OPEN_FAILED, 10),      ROW(SFTP_RESULT_FAILURE, 12),
      ROW(SFTP_RESULT_PACKET_TOO_LARGE, 13), ROW(SFTP_DATATYPE_BINARY, 0),
      ROW(SFTP_DATATYPE_TEXT, 1),            ROW(SFTP_FIELD_SIZE, 1),
      ROW(SFTP_FIELD_PERMISSIONS, 2),        ROW(SFTP_FIELD_MTIME, 4),
      ROW(SFTP_FIELD_OWNER, 8),
  };
#undef ROW
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.value) << c.name;
}

TEST(NotifyListener, SilencedJobsAreDroppedAsTrue) {
  FakeHost host;
  // The host answers 0, so a delivered event returns false and the true result further down can
  // only come from the silenced path.
  host.answer = [](CSftpSubsystemEvent*) { return static_cast<unsigned char>(0); };
  CSftpJob job(SFTP_ACTION_RECEIVE_FILE, "/f", nullptr);
  CSftpWriteFileEvent event;
  CSftpContext c(&host);
  EXPECT_FALSE(NotifyListener(c, &job, &event));
  EXPECT_FALSE(NotifyListener(c, nullptr, &event));
  job.notify = false;
  EXPECT_TRUE(NotifyListener(c, &job, &event));
  // Two events, from the plain job and from the null job: a missing job does not silence anything.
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
  // Zero is also SFTP_RESULT_OK, so a record whose result nobody sets reads as success.
  EXPECT_EQ(e.result, 0);
}

}  // namespace
