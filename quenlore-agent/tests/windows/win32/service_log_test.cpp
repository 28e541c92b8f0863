// The service's log in a data folder whose name is outside the code page: the file is made
// where the path says and holds the lines byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include <spdlog/spdlog.h>

#include "ql_core/file.h"
#include "ql_core/uuid.h"
#include "quenlore_agent/windows/winsvc.h"

namespace {

namespace fs = std::filesystem;

TEST(ServiceLogWindows, ANameOutsideTheCodePage) {
  const fs::path root = fs::temp_directory_path() / ql_core::path_from_utf8("ql-log-caf\xc3\xa9-\xe6\x97\xa5-" + ql_core::new_uuid_v4());
  auto sink = quenlore_agent::open_service_log(root);
  ASSERT_NE(sink, nullptr);
  spdlog::logger logger("quenlore_agent::test", sink);
  logger.info("caf\xc3\xa9 started");
  logger.flush();
  sink.reset();
  auto text = ql_core::read_file(root / "logs" / "agent.log");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find(" info quenlore_agent::test: caf\xc3\xa9 started\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find('\r'), std::string::npos);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
