#include <gtest/gtest.h>

#include "FakeHost.h"
#include "Replies.h"

namespace {

struct Jobs : ::testing::Test, Session {
  CSftpContext& c = engine.ctx();
  CSftpJob* Job(SFTP_ACTION action = SFTP_ACTION_RECEIVE_FILE) {
    return CreateJob(&c, action, "/p", nullptr);
  }
  int IndexOf(unsigned id) const {
    for (unsigned i = 0; i < c.requests.capacity; ++i)
      if (c.requests.entries[i].job && c.requests.entries[i].id == id) return static_cast<int>(i);
    return -1;
  }
};

TEST_F(Jobs, CreateJobStartsWithItsDefaultsAtTheHead) {
  CSftpJob* a = Job();
  CSftpJob* b = CreateJob(&c, SFTP_ACTION_RENAME_FILE, "/old", "/new");
  ASSERT_EQ(c.jobs->job, b);
  ASSERT_EQ(c.jobs->next->job, a);
  EXPECT_STREQ(b->path.GetText(), "/old");
  EXPECT_STREQ(b->path2.GetText(), "/new");
  // A null second path leaves no text at all, which the raw getter shows as null rather than as an
  // empty string.
  EXPECT_EQ(a->path2.GetRawText(), nullptr);
  EXPECT_EQ(a->state, 0);
  EXPECT_TRUE(a->notify);
  EXPECT_FALSE(a->cancelled);
  EXPECT_EQ(a->outstanding, 0u);
}

TEST_F(Jobs, TableDoublesAndKeepsIndexes) {
  CSftpJob* job = Job();
  AddRequest(c.requests, 100, job);
  EXPECT_EQ(c.requests.capacity, 7u);
  EXPECT_EQ(c.requests.used, 1u);
  EXPECT_EQ(IndexOf(100), 0);
  // Ids 100 to 106 fill the seven entries; 107 is the eighth request, so the table doubles to 14
  // and 107 lands at index 7.
  for (unsigned id = 101; id < 108; ++id) AddRequest(c.requests, id, job);
  EXPECT_EQ(c.requests.capacity, 14u);
  EXPECT_EQ(IndexOf(107), 7);
  for (unsigned id = 100; id < 107; ++id) EXPECT_EQ(IndexOf(id), static_cast<int>(id - 100));
  // Eight more make 16 requests: the fifteenth no longer fits in 14 entries, so the table doubles
  // again to 28.
  for (unsigned id = 108; id < 116; ++id) AddRequest(c.requests, id, job);
  EXPECT_EQ(c.requests.capacity, 28u);
  EXPECT_EQ(c.requests.used, 16u);
  EXPECT_EQ(job->outstanding, 16u);
}

TEST_F(Jobs, ANewRequestTakesTheLowestFreeIndex) {
  CSftpJob* job = Job();
  for (unsigned id = 0; id < 7; ++id) AddRequest(c.requests, id, job);
  Feed(engine, Writer().u8(106).u32(2).Framed());  // a reply of another type frees entry 2
  EXPECT_EQ(IndexOf(2), -1);
  AddRequest(c.requests, 50, job);
  EXPECT_EQ(IndexOf(50), 2);
  EXPECT_EQ(c.requests.capacity, 7u);
}

// Each request takes the lowest index free when it is entered; the table grows only when every
// index is taken, and the new indexes come after the old.
TEST_F(Jobs, ANewRequestTakesTheLowestFreeIndexOverALongerRun) {
  CSftpJob* job = Job();
  struct Step {
    bool add;   // else a reply frees the id
    unsigned id;
    int index;  // where an added id goes
  };
  const Step steps[] = {
      {true, 0, 0},   {true, 1, 1},   {true, 2, 2},   {true, 3, 3},   {true, 4, 4},
      {true, 5, 5},   {true, 6, 6},   {false, 5, 0},  {false, 1, 0},  {false, 3, 0},
      {true, 10, 1},  {true, 11, 3},  {true, 12, 5},  {true, 13, 7},  {false, 0, 0},
      {false, 13, 0}, {false, 6, 0},  {true, 14, 0},  {true, 15, 6},  {true, 16, 7},
      {true, 17, 8},  {false, 2, 0},  {false, 17, 0}, {false, 15, 0}, {true, 18, 2},
      {true, 19, 6},  {true, 20, 8},  {true, 21, 9},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    if (!step.add) {
      Feed(engine, Writer().u8(106).u32(step.id).Framed());
      EXPECT_EQ(IndexOf(step.id), -1);
      continue;
    }
    AddRequest(c.requests, step.id, job);
    EXPECT_EQ(IndexOf(step.id), step.index);
  }
  EXPECT_EQ(c.requests.capacity, 14u);
  EXPECT_EQ(c.requests.used, 10u);
}

// A reply of a type no request has is taken as a failure status: it consumes its entry and
// draws an id, as a STATUS does.
TEST_F(Jobs, ReplyOfAnUnknownTypeCountsAsAFailureStatus) {
  CSftpJob* job = Job();
  AddRequest(c.requests, 5, job);
  const unsigned next_id = c.next_request_id;
  Feed(engine, Writer().u8(106).u32(5).str("x").Framed());
  EXPECT_EQ(job->outstanding, 0u);
  EXPECT_EQ(c.requests.used, 0u);
  EXPECT_EQ(job->last_request_id, 5u);
  EXPECT_EQ(c.next_request_id, next_id + 1);
  EXPECT_EQ(c.jobs->job, job);
  EXPECT_TRUE(host.packets.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(Jobs, UnknownIdsAreIgnored) {
  CSftpJob* job = Job();
  AddRequest(c.requests, 5, job);
  const unsigned next_id = c.next_request_id;
  // Three reply types with ids on either side of the outstanding 5, and 0. None may touch the
  // entry, and a STATUS or HANDLE without an owner must not draw an id.
  Feed(engine, Glue({Status(6, 0), Handle(4, "h"), Data(0, "x")}));
  EXPECT_EQ(job->outstanding, 1u);
  EXPECT_EQ(job->last_request_id, 0u);
  EXPECT_EQ(c.next_request_id, next_id);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(Jobs, HandlersThatDrawIdsAndThoseThatDoNot) {
  // A job whose state expects nothing: the handlers dispatch and the family ignores the reply.
  CSftpJob* job = Job(SFTP_ACTION_LIST_DIRECTORY);
  // One request for each of the five reply types, since a reply uses up its entry.
  for (unsigned id = 0; id < 5; ++id) AddRequest(c.requests, id + 1000, job);
  const unsigned start = c.next_request_id;
  Feed(engine, Glue({Status(1000, 0), Writer().u8(102).u32(1001).Framed(),
                     Writer().u8(104).u32(1002).Framed()}));
  EXPECT_EQ(c.next_request_id, start + 3);  // STATUS, HANDLE and NAME draw one each
  Feed(engine, Glue({Writer().u8(103).u32(1003).Framed(), Writer().u8(105).u32(1004).Framed()}));
  EXPECT_EQ(c.next_request_id, start + 3);  // DATA and ATTRS draw none
  EXPECT_EQ(job->outstanding, 0u);
}

TEST_F(Jobs, RoutingManyInterleavedJobsInScrambledOrder) {
  std::vector<CSftpJob*> jobs;
  unsigned id = 0;
  for (int j = 0; j < 5; ++j) {
    jobs.push_back(Job());
    for (int r = 0; r < 6; ++r) AddRequest(c.requests, id++, jobs.back());
  }
  // Answer every request in a scrambled order with a type no family acts on.
  std::vector<unsigned> order;
  // 7 and 30 share no factor, so the order 0, 7, 14, 21, 28, 5 and so on visits each of the 30 ids
  // once.
  for (unsigned i = 0; i < id; ++i) order.push_back((i * 7) % id);
  for (unsigned k = 0; k < order.size(); ++k) {
    const unsigned reply = order[k];
    // Ids were handed out six to a job, so id 14 belongs to jobs[2].
    CSftpJob* owner = jobs[reply / 6];
    const unsigned before = owner->outstanding;
    // Every second reply arrives one byte at a time, so routing must not depend on a packet coming
    // in whole.
    Feed(engine, Writer().u8(106).u32(reply).Framed(), k % 2 ? Split::ByteByByte : Split::Whole);
    EXPECT_EQ(owner->last_request_id, reply);
    EXPECT_EQ(owner->outstanding, before - 1);
  }
  EXPECT_EQ(c.requests.used, 0u);
  for (CSftpJob* job : jobs) EXPECT_EQ(job->outstanding, 0u);
}

TEST_F(Jobs, FinishJobClearsEveryEntryOfTheJobOnly) {
  CSftpJob* other = Job();
  CSftpJob* job = Job();
  AddRequest(c.requests, 1, other);
  for (unsigned id = 10; id < 26; ++id) AddRequest(c.requests, id, job);
  AddRequest(c.requests, 2, other);
  const unsigned used = c.requests.used;
  FinishJob(&c, job);
  // The table held 18 entries: other at index 0, job at 1 to 16, other at 17. Two remain, and they
  // keep their indexes because the table is not compacted.
  EXPECT_EQ(c.requests.used, used - 16);
  EXPECT_EQ(IndexOf(1), 0);
  EXPECT_EQ(IndexOf(2), 17);
  for (unsigned id = 10; id < 26; ++id) EXPECT_EQ(IndexOf(id), -1);
  ASSERT_NE(c.jobs, nullptr);
  EXPECT_EQ(c.jobs->job, other);
  EXPECT_EQ(c.jobs->next, nullptr);
  // A late reply for the finished job finds nothing.
  Feed(engine, Status(12, 0));
  EXPECT_EQ(other->outstanding, 2u);
}

TEST_F(Jobs, FinishJobUnlinksAnywhereAndMovesTheCursor) {
  CSftpJob* oldest = Job();
  CSftpJob* middle = Job();
  CSftpJob* newest = Job();
  c.job_cursor = c.jobs->next;  // on the middle node
  FinishJob(&c, middle);
  ASSERT_EQ(c.jobs->job, newest);
  EXPECT_EQ(c.jobs->next->job, oldest);
  // The cursor stood on the node being removed, so it moves on to the following one, which holds
  // oldest.
  EXPECT_EQ(c.job_cursor, c.jobs->next);
  FinishJob(&c, newest);
  EXPECT_EQ(c.jobs->job, oldest);
  FinishJob(&c, oldest);
  EXPECT_EQ(c.jobs, nullptr);
  EXPECT_EQ(c.job_cursor, nullptr);
}

TEST_F(Jobs, CancelTransferOfNullLiveAndFinished) {
  CSftpJob* job = Job();
  EXPECT_EQ(engine.CancelTransfer(nullptr), 0);
  // Cancelling a live job just marks it; no packet goes out at this point.
  EXPECT_EQ(engine.CancelTransfer(job), 1);
  EXPECT_TRUE(job->cancelled);
  EXPECT_TRUE(host.packets.empty());
  FinishJob(&c, job);
  // A pointer that is not among the live jobs gives 0, whether its job has finished or it never
  // was a job.
  EXPECT_EQ(engine.CancelTransfer(job), 0);
  int not_a_job = 0;
  EXPECT_EQ(engine.CancelTransfer(&not_a_job), 0);
}

TEST_F(Jobs, PumpChangesNothing) {
  CSftpJob* job = Job();
  AddRequest(c.requests, 3, job);
  engine.Pump();
  EXPECT_EQ(c.jobs->job, job);
  EXPECT_EQ(job->outstanding, 1u);
  EXPECT_TRUE(host.packets.empty());
  EXPECT_TRUE(host.events.empty());
}

TEST(JobLifetime, DestroyingTheEngineWithLiveJobsIsSilent) {
  // The host is declared outside the inner block so that it outlives the engine and can still be
  // asked what the destructor sent or reported.
  FakeHost host;
  {
    TestEngine engine(&host);
    Feed(engine, Version(3));
    host.Forget();
    CSftpContext& c = engine.ctx();
    for (int j = 0; j < 4; ++j) {
      CSftpJob* job = CreateJob(&c, SFTP_ACTION_LIST_DIRECTORY, "/d", "x");
      for (unsigned r = 0; r < 9; ++r) AddRequest(c.requests, j * 10 + r, job);
    }
    engine.packet_start(4);  // a half-built packet is dropped too
  }
  EXPECT_TRUE(host.packets.empty());
  EXPECT_TRUE(host.events.empty());
}

}  // namespace

namespace {

// After the id counter wraps, an id may be outstanding twice: replies go to the lowest entry first.
TEST_F(Jobs, DuplicateIdsAreAnsweredInIndexOrder) {
  CSftpJob* first = Job();
  CSftpJob* second = Job();
  CSftpJob* filler = Job();
  AddRequest(c.requests, 1, filler);
  AddRequest(c.requests, 9, first);   // index 1
  AddRequest(c.requests, 2, filler);  // index 2
  Feed(engine, Writer().u8(106).u32(1).Framed());  // frees index 0
  AddRequest(c.requests, 9, second);  // takes index 0: now the first entry with id 9
  // The lower index decides, not the age: second is answered first although first asked earlier.
  Feed(engine, Writer().u8(106).u32(9).Framed());
  EXPECT_EQ(second->outstanding, 0u);
  EXPECT_EQ(first->outstanding, 1u);
  Feed(engine, Writer().u8(106).u32(9).Framed());
  EXPECT_EQ(first->outstanding, 0u);
  // The entry left is filler's id 2, which FinishJob then clears.
  EXPECT_EQ(c.requests.used, 1u);
  FinishJob(&c, filler);
  EXPECT_EQ(c.requests.used, 0u);
  AddRequest(c.requests, 3, first);
  EXPECT_EQ(IndexOf(3), 0);
}

// After the counter wraps, a download's READ takes the id of a REMOVE still out. Whichever of
// the two ends first, the other still gets its answer: the REMOVE when the download is finished
// without that READ answered, the READ when the REMOVE took the first answer.
TEST(RequestIds, ARepeatedIdOutlivesTheOtherRequestWithIt) {
  const unsigned kRepeated = 3;
  Event removed;
  removed.action = SFTP_ACTION_REMOVE_FILE;
  for (bool download_first : {true, false}) {
    SCOPED_TRACE(download_first ? "download finished first" : "remove answered first");
    Session s;
    s.c().next_request_id = kRepeated;
    s.engine.RemoveFile("/a");
    s.c().next_request_id = 0xfffffffe;
    void* download = s.engine.ReceiveFile("/f", 0, SFTP_DATATYPE_BINARY);
    s.Reply(Handle(0xfffffffe, "h"));  // READs 0 to 15 go out, READ 3 among them
    ASSERT_EQ(s.host.packets.size(), 18u);
    EXPECT_EQ(s.host.packets[2 + kRepeated], ReadRequest(kRepeated, "h", kRepeated * 32768ull));
    if (download_first) {
      s.Reply(Status(0, SSH_FX_EOF));  // the file is empty: CLOSE 16 goes out
      s.engine.CancelTransfer(download);  // and the download ends at its answer
      s.Reply(Status(16, SSH_FX_OK));
      s.Reply(Status(kRepeated, SSH_FX_OK));
      EXPECT_EQ(s.host.events,
                (std::vector<Event>{TransferEnd(SFTP_ACTION_RECEIVE_FILE, download, 0), removed}));
    } else {
      s.Reply(Status(kRepeated, SSH_FX_OK));  // the lowest entry with the id: the REMOVE's
      s.Reply(Status(0, SSH_FX_EOF));         // CLOSE 17 goes out
      Bytes rest;
      for (unsigned id = 1; id < 16; ++id) rest = Glue({rest, Status(id, SSH_FX_EOF)});
      s.Reply(Glue({rest, Status(17, SSH_FX_OK)}));
      EXPECT_EQ(s.host.events,
                (std::vector<Event>{removed, TransferEnd(SFTP_ACTION_RECEIVE_FILE, download, 0)}));
    }
    EXPECT_TRUE(s.Quiet());
  }
}

}  // namespace
