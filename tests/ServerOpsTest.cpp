// The operations that return a request handle against real servers: OpenSSH's sftp-server
// (version 3, every extension it offers) and Green End's gesftpserver in versions 3 and 4. The
// engine is driven directly over a socket pair; each test works in a fresh directory and checks
// what the server did there with the file system's own calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OpsHost.h"
#include "ServerProcess.h"
#include "SftpCore.h"

namespace {

struct Server {
  const char* name;
  const char* program;
  bool ask_for_version_3;
  unsigned version;  // what it settles on
};

void PrintTo(const Server& server, std::ostream* os) { *os << server.name; }

const Server kServers[] = {
    {"OpenSsh", "/usr/lib/openssh/sftp-server", false, 3},
    {"GreenEndV3", "/usr/libexec/gesftpserver", true, 3},
    {"GreenEndV4", "/usr/libexec/gesftpserver", false, 4},
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A server on the other end of a socket pair, the additions' final events kept as they come.
class Live : public ServerProcess {
public:
  TestEngine engine{this};
  std::vector<Outcome> outcomes;
  unsigned version = 0;

  // The server starts in dir, as it would in the user's home.
  bool Start(const Server& server, const std::string& dir) {
    if (!ServerProcess::Start(server.program, dir)) return false;
    engine.InitVersionExchange(server.ask_for_version_3 ? 1 : 0);
    return Pump(engine, [this] { return version != 0; });
  }

  // Runs until the request's final event; its outcome, or a failure of the test. The ended
  // requests' outcomes go first: a new job may take the address of one that ended.
  Outcome Run(void* request) {
    outcomes.clear();
    if (request == nullptr) {
      ADD_FAILURE() << "the call sent nothing";
      return Outcome();
    }
    const auto done = [&] {
      for (const Outcome& o : outcomes)
        if (o.request == request) return true;
      return false;
    };
    if (!Pump(engine, done)) {
      ADD_FAILURE() << "no final event";
      return Outcome();
    }
    for (const Outcome& o : outcomes)
      if (o.request == request) return o;
    return Outcome();
  }

  unsigned char OnSftpEvent(CSftpSubsystemEvent* e) override {
    if (e->action == SFTP_ACTION_INIT_VERSION)
      version = static_cast<CSftpInitVersionEvent*>(e)->version;
    else if (e->action >= SFTP_ACTION_STAT)
      outcomes.push_back(CopyOutcome(*e));
    return 1;
  }
};

class ServerOps : public ::testing::TestWithParam<Server> {
protected:
  void SetUp() override {
    if (access(GetParam().program, X_OK) != 0)
      GTEST_SKIP() << GetParam().program << " is not installed";
    char dir[] = "/tmp/sftpengine-ops-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_TRUE(live_.Start(GetParam(), root_));
    ASSERT_EQ(live_.version, GetParam().version);
    // What this Debian's servers offer; a test of an extension a server lacks checks that the
    // call sends nothing.
    std::vector<std::string> offered = {"hardlink@openssh.com", "posix-rename@openssh.com",
                                        "statvfs@openssh.com"};
    if (GetParam().program == std::string(kServers[0].program))
      for (const auto& extension : OpenSshExtensions()) offered.push_back(extension.first);
    for (const std::string& extension : offered)
      EXPECT_TRUE(Offers(extension.c_str())) << extension;
  }
  void TearDown() override {
    if (!root_.empty()) (void)!system(("rm -rf '" + root_ + "'").c_str());
  }

  std::string At(const std::string& name) const { return root_ + "/" + name; }
  bool Offers(const char* extension) {
    return FindExtension(live_.engine.ctx(), extension) != nullptr;
  }
  unsigned Version() const { return GetParam().version; }

  std::string root_;
  Live live_;
};

TEST_P(ServerOps, StatAndLStatDecodeWhatTheFileSystemHas) {
  WriteAll(At("f"), "12345");
  ASSERT_EQ(chmod(At("f").c_str(), 0640), 0);
  ASSERT_EQ(symlink(At("f").c_str(), At("l").c_str()), 0);
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  struct stat local;
  ASSERT_EQ(stat(At("f").c_str(), &local), 0);

  const Outcome file = live_.Run(live_.engine.Stat(At("f").c_str()));
  EXPECT_EQ(file.result, SFTP_RESULT_OK) << file;
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.permissions & 07777, 0640u);
  EXPECT_EQ(file.mtime, static_cast<unsigned long long>(local.st_mtime));
  EXPECT_EQ(file.type, SSH_FILEXFER_TYPE_REGULAR);
  const unsigned every = SFTP_FIELD_SIZE | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_MTIME |
                         SFTP_FIELD_ATIME | SFTP_FIELD_OWNER;
  EXPECT_EQ(file.fields & every, every);
  if (Version() == 3) {
    EXPECT_EQ(file.uid, getuid());
    EXPECT_EQ(file.gid, local.st_gid);
    EXPECT_EQ(file.owner, std::to_string(getuid()));
  } else {
    EXPECT_EQ(file.owner, getpwuid(getuid())->pw_name);
    EXPECT_EQ(file.group, getgrgid(local.st_gid)->gr_name);
  }

  const Outcome followed = live_.Run(live_.engine.Stat(At("l").c_str()));
  EXPECT_EQ(followed.type, SSH_FILEXFER_TYPE_REGULAR) << followed;
  EXPECT_EQ(followed.size, 5u);
  const Outcome link = live_.Run(live_.engine.LStat(At("l").c_str()));
  EXPECT_TRUE(link.is_link) << link;
  EXPECT_FALSE(link.is_directory);
  const Outcome dir = live_.Run(live_.engine.Stat(At("d").c_str()));
  EXPECT_TRUE(dir.is_directory) << dir;

  const Outcome missing = live_.Run(live_.engine.Stat(At("missing").c_str()));
  EXPECT_EQ(missing.result, SFTP_RESULT_NO_SUCH_FILE) << missing;
  EXPECT_EQ(missing.code, SFTP_FX_NO_SUCH_FILE);
  EXPECT_EQ(missing.from_server, 1u);
  EXPECT_FALSE(missing.has_attr);
}

TEST_P(ServerOps, SetStatChangesTimesModeSizeAndOwner) {
  WriteAll(At("f"), "12345");
  CSftpStatChange change;
  change.fields = SFTP_FIELD_ATIME | SFTP_FIELD_MTIME | SFTP_FIELD_PERMISSIONS | SFTP_FIELD_SIZE;
  change.atime = 1000000000;
  change.mtime = 1200000000;
  change.permissions = 0600;
  change.size = 2;
  Outcome o = live_.Run(live_.engine.SetStat(At("f").c_str(), change));
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
  struct stat local;
  ASSERT_EQ(stat(At("f").c_str(), &local), 0);
  EXPECT_EQ(local.st_atime, 1000000000);
  EXPECT_EQ(local.st_mtime, 1200000000);
  EXPECT_EQ(local.st_mode & 07777, 0600u);
  EXPECT_EQ(local.st_size, 2);

  // The file's own owner and group: the one change of owners a user may make.
  CSftpStatChange owners;
  const std::string user = getpwuid(getuid())->pw_name;
  const std::string group = getgrgid(local.st_gid)->gr_name;
  if (Version() == 3) {
    owners.fields = SFTP_FIELD_UIDGID;
    owners.uid = getuid();
    owners.gid = local.st_gid;
  } else {
    owners.fields = SFTP_FIELD_OWNER;
    owners.owner = user.c_str();
    owners.group = group.c_str();
  }
  o = live_.Run(live_.engine.SetStat(At("f").c_str(), owners));
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;

  o = live_.Run(live_.engine.SetStat(At("missing").c_str(), change));
  EXPECT_EQ(o.result, SFTP_RESULT_NO_SUCH_FILE) << o;
  EXPECT_EQ(o.from_server, 1u);
}

TEST_P(ServerOps, LSetStatSetsTheTimesOfTheLinkItself) {
  WriteAll(At("f"), "x");
  ASSERT_EQ(symlink("f", At("l").c_str()), 0);
  CSftpStatChange change;
  change.fields = SFTP_FIELD_ATIME | SFTP_FIELD_MTIME;
  change.atime = 1000000000;
  change.mtime = 1100000000;
  void* request = live_.engine.SetStat(At("l").c_str(), change, true);
  if (!Offers("lsetstat@openssh.com")) {
    EXPECT_EQ(request, nullptr);
    return;
  }
  const Outcome o = live_.Run(request);
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
  struct stat link, target;
  ASSERT_EQ(lstat(At("l").c_str(), &link), 0);
  ASSERT_EQ(stat(At("f").c_str(), &target), 0);
  EXPECT_EQ(link.st_mtime, 1100000000);
  EXPECT_NE(target.st_mtime, 1100000000);
}

// The server must make the link where it was asked, pointing where it was asked: the two paths
// of SYMLINK are read in the server's own order.
TEST_P(ServerOps, SymlinkAndReadLink) {
  WriteAll(At("f"), "x");
  Outcome o = live_.Run(live_.engine.MakeSymlink(At("s").c_str(), At("f").c_str()));
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
  char target[PATH_MAX] = {};
  ASSERT_GT(readlink(At("s").c_str(), target, sizeof target - 1), 0) << "no link at s";
  EXPECT_EQ(std::string(target), At("f"));

  o = live_.Run(live_.engine.ReadLink(At("s").c_str()));
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
  EXPECT_EQ(o.path, At("f"));

  o = live_.Run(live_.engine.ReadLink(At("f").c_str()));  // not a link
  EXPECT_NE(o.result, SFTP_RESULT_OK) << o;
  EXPECT_EQ(o.from_server, 1u);
  EXPECT_FALSE(o.has_path);

  o = live_.Run(live_.engine.MakeSymlink(At("s").c_str(), At("f").c_str()));  // exists
  EXPECT_NE(o.result, SFTP_RESULT_OK) << o;
  EXPECT_NE(o.code, 0u);
}

TEST_P(ServerOps, HardlinkAndPosixRename) {
  WriteAll(At("f"), "new");
  WriteAll(At("g"), "old");
  void* request = live_.engine.MakeHardlink(At("h").c_str(), At("f").c_str());
  if (Offers("hardlink@openssh.com")) {
    const Outcome o = live_.Run(request);
    EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
    struct stat a, b;
    ASSERT_EQ(stat(At("f").c_str(), &a), 0);
    ASSERT_EQ(stat(At("h").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
  } else {
    EXPECT_EQ(request, nullptr);
  }

  // Onto an existing name, which a plain RENAME refuses.
  request = live_.engine.PosixRename(At("f").c_str(), At("g").c_str());
  if (Offers("posix-rename@openssh.com")) {
    Outcome o = live_.Run(request);
    EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
    EXPECT_EQ(ReadAll(At("g")), "new");
    EXPECT_NE(access(At("f").c_str(), F_OK), 0);
    o = live_.Run(live_.engine.PosixRename(At("f").c_str(), At("g").c_str()));
    EXPECT_EQ(o.result, SFTP_RESULT_NO_SUCH_FILE) << o;
  } else {
    EXPECT_EQ(request, nullptr);
  }
}

TEST_P(ServerOps, StatVfsMatchesTheFileSystem) {
  void* request = live_.engine.StatVfs(root_.c_str());
  if (!Offers("statvfs@openssh.com")) {
    EXPECT_EQ(request, nullptr);
    return;
  }
  const Outcome o = live_.Run(request);
  ASSERT_EQ(o.result, SFTP_RESULT_OK) << o;
  struct statvfs local;
  ASSERT_EQ(statvfs(root_.c_str(), &local), 0);
  ASSERT_EQ(o.vfs.size(), 11u);
  EXPECT_EQ(o.vfs[0], local.f_bsize);
  EXPECT_EQ(o.vfs[1], local.f_frsize);
  EXPECT_EQ(o.vfs[2], local.f_blocks);
  EXPECT_EQ(o.vfs[10], local.f_namemax);
}

TEST_P(ServerOps, ExpandPathAndHomeDirectory) {
  const passwd* me = getpwuid(getuid());
  void* request = live_.engine.ExpandPath("~/x");
  if (Offers("expand-path@openssh.com")) {
    const Outcome o = live_.Run(request);
    EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
    EXPECT_EQ(o.path, At("x"));  // OpenSSH's server takes ~ for where it started
  } else {
    EXPECT_EQ(request, nullptr);
  }
  request = live_.engine.HomeDirectory(me->pw_name);
  if (!Offers("home-directory")) {
    EXPECT_EQ(request, nullptr);
    return;
  }
  Outcome o = live_.Run(request);
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
  EXPECT_EQ(o.action, SFTP_ACTION_EXPAND_PATH);
  EXPECT_EQ(o.path, me->pw_dir);
  // The session's own user: OpenSSH's server takes the directory it started in (the home, under
  // sshd) and refuses an empty name, so it is asked to expand "~".
  o = live_.Run(live_.engine.HomeDirectory(""));
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
  EXPECT_EQ(o.path, root_);
  o = live_.Run(live_.engine.HomeDirectory("no-such-user-of-this-test"));
  EXPECT_NE(o.result, SFTP_RESULT_OK) << o;
  EXPECT_EQ(o.from_server, 1u);
}

TEST_P(ServerOps, CopyDataCopiesOnTheServer) {
  WriteAll(At("a"), "hello world");
  WriteAll(At("b"), "XXXXXXXXXXXX");
  void* request = live_.engine.CopyData(At("a").c_str(), 6, 0, At("c").c_str(), 0);
  if (!Offers("copy-data")) {
    EXPECT_EQ(request, nullptr);
    return;
  }
  Outcome o = live_.Run(request);
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
  EXPECT_EQ(ReadAll(At("c")), "world");
  // Into the middle of a file, which keeps the rest.
  o = live_.Run(live_.engine.CopyData(At("a").c_str(), 0, 5, At("b").c_str(), 2));
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
  EXPECT_EQ(ReadAll(At("b")), "XXhelloXXXXX");
  o = live_.Run(live_.engine.CopyData(At("missing").c_str(), 0, 0, At("d").c_str(), 0));
  EXPECT_EQ(o.result, SFTP_RESULT_NO_SUCH_FILE) << o;
  EXPECT_NE(access(At("d").c_str(), F_OK), 0);
  o = live_.Run(live_.engine.CopyData(At("a").c_str(), 0, 0, At("nodir/d").c_str(), 0));
  EXPECT_EQ(o.result, SFTP_RESULT_NO_SUCH_FILE) << o;
  // Every handle was closed: the server still opens files, and a session whose handles
  // leaked would run out of them long before this.
  for (int i = 0; i < 120; ++i) {
    o = live_.Run(live_.engine.CopyData(At("a").c_str(), 0, 0, At("nodir/d").c_str(), 0));
    ASSERT_EQ(o.result, SFTP_RESULT_NO_SUCH_FILE) << i << ": " << o;
  }
  o = live_.Run(live_.engine.CopyData(At("a").c_str(), 0, 0, At("e").c_str(), 0));
  EXPECT_EQ(o.result, SFTP_RESULT_OK) << o;
}

TEST_P(ServerOps, UsersGroupsById) {
  const unsigned uids[] = {getuid(), 3999999999u};
  const unsigned gids[] = {getgid()};
  void* request = live_.engine.UsersGroupsById(uids, 2, gids, 1);
  if (!Offers("users-groups-by-id@openssh.com")) {
    EXPECT_EQ(request, nullptr);
    return;
  }
  const Outcome o = live_.Run(request);
  ASSERT_EQ(o.result, SFTP_RESULT_OK) << o;
  EXPECT_EQ(o.users, (std::vector<std::string>{getpwuid(getuid())->pw_name, ""}));
  EXPECT_EQ(o.groups, (std::vector<std::string>{getgrgid(getgid())->gr_name}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerOps, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
