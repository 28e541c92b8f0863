// The registry, the LSA secrets, folder access rules, accounts and elevation of the simulated
// computer.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ql_core/sha256.h"
#include "ql_winapi/folders.h"
#include "ql_winapi/lsa.h"
#include "ql_winapi/registry.h"
#include "ql_winapi/security.h"
#include "ql_winapi/sessions.h"

namespace {

using namespace ql_winapi;

constexpr const char* kKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// Every test here gets its own root folder, made known through QUENLORE_WINAPI_ROOT, and starts
// elevated. The tests reach the simulated computer both through the API and by writing or checking
// files directly below root_, so the variable has to be set before the first call.
class MachineStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ql-winapi-machine-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the template must be a writable array,
    // and it holds the real path only after this call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QUENLORE_WINAPI_ROOT", tmpl, 1);
    elevate(true);
  }
  void TearDown() override {
    ::unsetenv("QUENLORE_WINAPI_ROOT");
    std::filesystem::remove_all(root_);
  }
  // Replaces computer.json as a whole, so any other setting in it is lost. The temporary stream
  // closes at the end of the statement, which puts the new value on disk before the next API call.
  // Tests switch elevation halfway through and expect later calls to follow it.
  void elevate(bool on) { std::ofstream(root_ / "computer.json") << nlohmann::json{{"elevated", on}}.dump(); }
  std::filesystem::path root_;
};

TEST_F(MachineStateTest, RegistryValuesAreSetReplacedAndDeletedUnderTheFoldedKey) {
  ASSERT_TRUE(set_string_value(RegistryRoot::LocalMachine, kKey, "AutoAdminLogon", "1"));
  // The key and the value name both come in lower case and must reach the value set above: the
  // read through the original spelling then gives "0", not "1".
  ASSERT_TRUE(set_string_value(RegistryRoot::LocalMachine, "software\\microsoft\\windows nt\\currentversion\\winlogon",
                               "autoadminlogon", "0"));
  EXPECT_EQ(string_value(RegistryRoot::LocalMachine, kKey, "AutoAdminLogon").value(), "0");
  // The two roots are separate. A value that is not there is a successful read holding nullopt, so
  // value() does not throw here.
  EXPECT_EQ(string_value(RegistryRoot::CurrentUser, kKey, "AutoAdminLogon").value(), std::nullopt);

  // Deleting differs from reading: a missing value is an error with code 2 instead of an empty
  // result.
  auto missing = delete_value(RegistryRoot::LocalMachine, kKey, "DefaultPassword");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The system cannot find the file specified. (os error 2)");
  ASSERT_TRUE(delete_value(RegistryRoot::LocalMachine, kKey, "AutoAdminLogon"));
  EXPECT_EQ(string_value(RegistryRoot::LocalMachine, kKey, "AutoAdminLogon").value(), std::nullopt);

  // Without elevation the machine's keys refuse writes and change nothing.
  ASSERT_TRUE(set_string_value(RegistryRoot::LocalMachine, kKey, "DefaultUserName", "alice"));
  elevate(false);
  auto refused = set_string_value(RegistryRoot::LocalMachine, kKey, "DefaultUserName", "bob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Access is denied. (os error 5)");
  EXPECT_EQ(string_value(RegistryRoot::LocalMachine, kKey, "DefaultUserName").value(), "alice");
  // The current user's keys stay writable without elevation, so the refusal above belongs to the
  // machine's root and not to registry writes as such.
  EXPECT_TRUE(set_string_value(RegistryRoot::CurrentUser, kKey, "X", "y"));
}

TEST_F(MachineStateTest, SecretsLiveInAnOwnerOnlyStore) {
  auto policy = open_lsa_policy(kPolicyCreateSecret | kPolicyGetPrivateInformation);
  ASSERT_TRUE(policy);
  ASSERT_TRUE(store_private_data(*policy, "DefaultPassword", "first"));
  // Storing under an existing name replaces the secret, so the read below gives "second".
  ASSERT_TRUE(store_private_data(*policy, "DefaultPassword", "second"));
  EXPECT_EQ(retrieve_private_data(*policy, "DefaultPassword").value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "lsa").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the nine permission bits: 0700 for the
  // folder, 0600 for the file in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "lsa" / "secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Passing nullopt deletes the secret. Reading it afterwards succeeds with nullopt, while
  // deleting it a second time fails with code 2.
  ASSERT_TRUE(store_private_data(*policy, "DefaultPassword", std::nullopt));
  EXPECT_EQ(retrieve_private_data(*policy, "DefaultPassword").value(), std::nullopt);
  auto again = store_private_data(*policy, "DefaultPassword", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "The system cannot find the file specified. (os error 2)");

  auto read_only = open_lsa_policy(kPolicyGetPrivateInformation);
  ASSERT_TRUE(read_only);
  // The rights asked for at opening decide. The computer is still elevated here, but this handle
  // lacks kPolicyCreateSecret.
  EXPECT_FALSE(store_private_data(*read_only, "DefaultPassword", "x"));
  elevate(false);
  auto refused = open_lsa_policy(kPolicyCreateSecret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Access is denied. (os error 5)");
}

TEST_F(MachineStateTest, ProtectedDaclIsRecordedAndCutsOthersOut) {
  const auto dir = root_ / "data";
  std::filesystem::create_directories(dir / "inside");
  // Starts from full access for everyone, so the 0700 checked below can only come from
  // protect_file_dacl and not from the umask.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const std::string sddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  auto descriptor = security_descriptor_from_sddl(sddl);
  ASSERT_TRUE(descriptor);
  ASSERT_TRUE(protect_file_dacl(dir, *descriptor));
  EXPECT_EQ(file_dacl(dir), sddl);
  // The text is recorded for the protected folder itself; a folder inside it reports no rules of
  // its own.
  EXPECT_EQ(file_dacl(dir / "inside"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Each string breaks one thing: no text, no entry after "D:", an owner part alone, an unclosed
  // parenthesis, an entry type X, and an entry with five fields where the good ones have six.
  for (std::string bad : {"", "D:", "O:SY", "D:PAI(A;OICI;FA;;;SY", "D:PAI(X;OICI;FA;;;SY)", "D:P(A;OICI;FA;;)"}) {
    auto refused = security_descriptor_from_sddl(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "The security descriptor structure is invalid. (os error 1338)");
  }
  auto missing = protect_file_dacl(root_ / "nowhere", *descriptor);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The system cannot find the file specified. (os error 2)");
  // A descriptor made while elevated does not carry the right to apply it: the call itself checks
  // elevation.
  elevate(false);
  EXPECT_FALSE(protect_file_dacl(dir, *descriptor));
}

TEST_F(MachineStateTest, AccountsAreLookedUpAndCheckedByTheirPasswordDigest) {
  std::ofstream(root_ / "accounts.json")
      << nlohmann::json{{"accounts",
                         {{{"name", "alice"}, {"domain", "CORP"}, {"password_sha256", ql_core::sha256_hex("s3cret")}},
                          {{"name", "kiosk"}, {"domain", "RUNNER1"}, {"password_sha256", ql_core::sha256_hex("")}}}}}
             .dump();
  struct Lookup {
    std::string name;
    std::optional<std::string> domain;
  };
  // A bare name is found in whatever domain holds it, letter case does not matter, and ".\kiosk"
  // finds the account listed under RUNNER1. A wrong domain, an unknown name and a domain without a
  // user all end in the same error 1332.
  const Lookup lookups[] = {{"alice", "CORP"}, {"CORP\\Alice", "CORP"}, {".\\kiosk", "RUNNER1"},
                            {"OTHER\\alice", std::nullopt}, {"bob", std::nullopt}, {"CORP\\", std::nullopt}};
  for (const auto& l : lookups) {
    auto found = lookup_account_domain(l.name);
    if (l.domain) {
      ASSERT_TRUE(found) << l.name;
      EXPECT_EQ(*found, *l.domain);
    } else {
      ASSERT_FALSE(found) << l.name;
      EXPECT_EQ(found.error().message(), "No mapping between account names and security IDs was done. (os error 1332)");
    }
  }
  EXPECT_TRUE(logon_user("alice", "CORP", "s3cret"));
  // The trailing space gives another digest, so passwords are compared exactly and not trimmed.
  auto wrong = logon_user("alice", "CORP", "s3cret ");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "The user name or password is incorrect. (os error 1326)");
  EXPECT_FALSE(logon_user("alice", "OTHER", "s3cret"));

  EXPECT_TRUE(token_elevated().value());
  elevate(false);
  EXPECT_FALSE(token_elevated().value());
  // Without computer.json the token counts as not elevated, so a test that needs elevation has to
  // write the file.
  std::filesystem::remove(root_ / "computer.json");
  EXPECT_FALSE(token_elevated().value());
}

TEST_F(MachineStateTest, AnEmptyFolderVariableCountsAsUnset) {
  // The first pass sets both variables to an empty string, the second leaves them unset, and both
  // must give the folders below the root. The cast lets the list deduce const char* for both
  // elements.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    if (value) {
      ::setenv("ProgramData", value, 1);
      ::setenv("ProgramFiles", value, 1);
    }
    EXPECT_EQ(program_data_dir(), root_ / "ProgramData");
    EXPECT_EQ(program_files_dir(), root_ / "Program Files");
    ::unsetenv("ProgramData");
    ::unsetenv("ProgramFiles");
  }
  ::setenv("ProgramFiles", "/opt/pf", 1);
  // A value that is not empty wins over the folder below the root.
  EXPECT_EQ(program_files_dir(), std::filesystem::path("/opt/pf"));
  ::unsetenv("ProgramFiles");
}

}  // namespace
