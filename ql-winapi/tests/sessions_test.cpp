// Account facts and starting a program as the service account on the simulated computer.
#include "ql_winapi/sessions.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using namespace ql_winapi;

TEST(SessionsTest, SystemProfile) {
  EXPECT_TRUE(is_system_profile_value("C:\\WINDOWS\\System32\\Config\\SystemProfile"));
  EXPECT_TRUE(is_system_profile_value("c:\\windows\\system32\\config\\systemprofile"));
  EXPECT_FALSE(is_system_profile_value("C:\\Users\\alice"));
  EXPECT_TRUE(is_system_profile_value("\\system32\\config\\systemprofile"));  // exactly 30 bytes
  EXPECT_TRUE(is_system_profile_value("X\\system32\\config\\systemprofile"));
  EXPECT_FALSE(is_system_profile_value(std::nullopt));
  EXPECT_FALSE(is_system_profile_value("C:\\\xff\\system32\\config\\systemprofile"));  // not text
  ::unsetenv("USERPROFILE");
  EXPECT_FALSE(is_system_profile());
}

TEST(SessionsTest, LocalServiceTempDir) {
  EXPECT_EQ(local_service_temp_dir_for(std::string("D:/Win"), "/unused"),
            std::filesystem::path("D:/Win/ServiceProfiles/LocalService/AppData/Local/Temp"));
  EXPECT_EQ(local_service_temp_dir_for(std::string("D:/Win/"), "/unused"),
            std::filesystem::path("D:/Win/ServiceProfiles/LocalService/AppData/Local/Temp"));
  EXPECT_EQ(local_service_temp_dir_for(std::nullopt, "/sim/Windows"),
            std::filesystem::path("/sim/Windows/ServiceProfiles/LocalService/AppData/Local/Temp"));
  ::setenv("QUENLORE_WINAPI_ROOT", "/sim-root", 1);
  ::unsetenv("SystemRoot");
  EXPECT_EQ(
      local_service_temp_dir(),
      std::filesystem::path("/sim-root/Windows/ServiceProfiles/LocalService/AppData/Local/Temp"));
  ::unsetenv("QUENLORE_WINAPI_ROOT");
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(SessionsTest, SpawnAsLocalServicePipesAllThreeStreamsAndKeepsTheAgentsSettingsOut) {
  ::setenv("QUENLORE_AGENT_TOKEN", "secret", 1);
  auto p = spawn_as_local_service(
      "/bin/sh", {"-c", "read x; echo \"out:$x\"; echo \"err:${QUENLORE_AGENT_TOKEN:-none}\" >&2"});
  ::unsetenv("QUENLORE_AGENT_TOKEN");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(::write(p->stdin_pipe.get(), "hi\n", 3), 3);
  p->stdin_pipe.reset();
  EXPECT_EQ(read_all(p->stdout_pipe.get()), "out:hi\n");
  EXPECT_EQ(read_all(p->stderr_pipe.get()), "err:none\n");
  EXPECT_EQ(p->process.wait(), 0);

  auto missing = spawn_as_local_service("/no/such/program", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

}  // namespace
