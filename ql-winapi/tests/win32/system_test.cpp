// The registry, file security, known folders, accounts, LSA private data and the console,
// through their real calls.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>

#include "ql_winapi/console.h"
#include "ql_winapi/files.h"
#include "ql_winapi/folders.h"
#include "ql_winapi/lsa.h"
#include "ql_winapi/registry.h"
#include "ql_winapi/security.h"
#include "ql_winapi/sessions.h"

#include "under_wine.h"

namespace ql_winapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The process id keeps test processes that run side by side off each other's names. Within one
// process the same stem gives the same name each time.
std::string unique(std::string_view stem) { return std::string(stem) + std::to_string(::GetCurrentProcessId()); }

// Wine keeps no DACL on files (it maps one onto the Unix mode bits and back): what a DACL reads
// back as is checked on Windows only.
using ql_test::under_wine;

// A folder that lasts as long as the object. The path depends only on the process id, so two alive
// at once in one process would share a folder, and the first to end would delete it under the
// other.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / unique("ql-winapi-sys-")) { fs::create_directories(path_); }
  ~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do; a folder that cannot be removed is left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The value read, failing the test on an error.
std::optional<std::string> read(RegistryRoot root, const std::string& key, std::string_view name) {
  // Two layers come back: the outer one is empty on a failure, the inner one when the key or the
  // value is not there. Only the first fails the test.
  auto value = string_value(root, key, name);
  EXPECT_TRUE(value) << value.error().message();
  return value ? *value : std::nullopt;
}

TEST(RegistryTest, StringValuesAreWrittenReplacedReadAndDeletedInBothRoots) {
  for (auto root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
    const std::string key = "Software\\ql-winapi-test\\" + unique("k");
    // The last five bytes are UTF-8 for é and ✓, so the text has to survive the way to UTF-16 and
    // back. It is also longer than "first", which it replaces.
    const std::string text = "C:\\Program Files\\Agent \xc3\xa9\xe2\x9c\x93";
    EXPECT_EQ(read(root, key, "Value"), std::optional<std::string>());  // no key yet
    ASSERT_TRUE(set_string_value(root, key, "Value", "first"));
    ASSERT_TRUE(set_string_value(root, key, "Value", text));
    EXPECT_EQ(read(root, key, "Value"), std::optional<std::string>(text));
    EXPECT_EQ(read(root, key, "Other"), std::optional<std::string>());  // key, no value
    ASSERT_TRUE(set_string_value(root, key, "Empty", ""));
    // An empty value is still a value: the optional holds "", unlike the nullopt of an absent one.
    EXPECT_EQ(read(root, key, "Empty"), std::optional<std::string>(""));
    ASSERT_TRUE(delete_value(root, key, "Value"));
    EXPECT_EQ(read(root, key, "Value"), std::optional<std::string>());
    auto again = delete_value(root, key, "Value");
    ASSERT_FALSE(again);
    // Error 2 is ERROR_FILE_NOT_FOUND: reading an absent value is no failure, deleting one is.
    EXPECT_THAT(again.error().message(), HasSubstr("(os error 2)"));
    ::RegDeleteTreeW(root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                     L"Software\\ql-winapi-test");
  }
}

TEST(RegistryTest, AValueOfAnotherTypeIsAFailureNotText) {
  const std::wstring key = L"Software\\ql-winapi-test-dword";
  const DWORD number = 7;
  // Written with the system call itself, which also creates the key, because a number is needed
  // where the wrapper expects text.
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Number", REG_DWORD, &number, sizeof number),
            ERROR_SUCCESS);
  // Calls string_value directly, since the read helper would fail the test on the very error
  // wanted here. The result is checked after the key is deleted, so a failed check leaves nothing
  // behind.
  auto read = string_value(RegistryRoot::CurrentUser, "Software\\ql-winapi-test-dword", "Number");
  ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  EXPECT_FALSE(read);
}

TEST(SecurityTest, SddlIsCheckedAndAProtectedDaclIsPutOnAFolder) {
  auto bad = security_descriptor_from_sddl("D:P(A;;FA;;;NOT-A-SID");
  ASSERT_FALSE(bad);
  // P keeps entries from being inherited from the parent folder, OICI passes these on to files and
  // folders inside, and FA is full access, for the system (SY) and the administrators (BA).
  auto good = security_descriptor_from_sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(good) << good.error().message();

  TempDir dir;
  auto protect = protect_file_dacl(dir.path(), *good);
  ASSERT_TRUE(protect) << protect.error().message();
  auto dacl = file_dacl(dir.path());
  ASSERT_TRUE(dacl);
  if (!under_wine()) {
    EXPECT_EQ(*dacl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  }

  auto missing = protect_file_dacl(dir.path() / "missing", *good);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("(os error 2)"));
}

TEST(SecurityTest, OwnerOnlyFileIsNewAndNeverOpensWhatIsThere) {
  TempDir dir;
  const auto path = dir.path() / "secret.key";
  {
    // The inner block closes the handle before the size and the DACL are read by path.
    auto file = create_owner_only_file(path);
    ASSERT_TRUE(file) << file.error().message();
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(file->get(), "key", 3, &n, nullptr));
  }
  EXPECT_EQ(fs::file_size(path), 3u);
  auto dacl = file_dacl(path);
  ASSERT_TRUE(dacl);
  // Even Wine's mode bits show it: nobody else may read.
  EXPECT_THAT(*dacl, Not(HasSubstr(";;;WD)")));
  // WD is Everyone and BU the built-in Users group; the trustee is the last field of an entry,
  // hence the closing bracket in the text looked for.
  EXPECT_THAT(*dacl, Not(HasSubstr(";;;BU)")));
  if (!under_wine()) {
    // Only the start is compared, as the rest of the third entry's SID differs from account to
    // account.
    EXPECT_THAT(*dacl, StartsWith("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-"));
  }

  // The handle is closed by now, so the refusal comes from the file being there, and the unchanged
  // 3 bytes show it was not truncated.
  auto again = create_owner_only_file(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(fs::file_size(path), 3u);
}

// A file is known by what the system knows it by, whatever the case its name is typed in, also
// while another holds it open with no sharing (as a running program is).
TEST(FilesTest, TheSameFileWhateverTheCaseOfItsName) {
  TempDir dir;
  const auto file = dir.path() / "Quenlore-Agent.exe";
  // The temporary stream closes at the end of the statement, so it does not stand in the way of
  // the exclusive open below.
  std::ofstream(file) << "x";
  std::ofstream(dir.path() / "other.exe") << "x";
  // Flips each letter, so the result differs whatever the case of the temp path:
  // "Quenlore-Agent.exe" becomes "qUENLORE-aGENT.EXE".
  const auto other_case = [](const fs::path& path) {
    std::wstring text = path.wstring();
    for (auto& c : text) c = std::iswupper(c) ? std::towlower(c) : std::towupper(c);
    return fs::path(text);
  };
  // Share mode 0 makes later opens for reading, writing or deleting fail until the handle is
  // closed, so same_file has to manage without such access.
  const HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(same_file(file, other_case(file)));
  EXPECT_TRUE(same_file(other_case(dir.path()), dir.path()));
  EXPECT_FALSE(same_file(file, dir.path() / "other.exe"));
  EXPECT_FALSE(same_file(file, dir.path() / "missing.exe"));
  ::CloseHandle(held);
  // A name of nothing there is told by the name as the system reads it.
  std::wstring slashes = (dir.path() / "missing.pem").wstring();
  std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
  EXPECT_TRUE(same_path(other_case(dir.path() / "missing.pem"), fs::path(slashes)));
  // No folder "x" exists, so the ".." has to be resolved in the text of the path, not on disk.
  EXPECT_TRUE(same_path(dir.path() / "x" / ".." / "missing.pem", dir.path() / "missing.pem"));
  EXPECT_TRUE(same_path(file, other_case(file)));
  EXPECT_FALSE(same_path(dir.path() / "missing.pem", dir.path() / "other.pem"));
}

TEST(FoldersTest, TheVariableWinsUnlessEmpty) {
  wchar_t saved[MAX_PATH] = {};
  // Zero means the variable was not set; the restore below then passes null, which removes it
  // again.
  const DWORD had = ::GetEnvironmentVariableW(L"ProgramData", saved, MAX_PATH);
  ::SetEnvironmentVariableW(L"ProgramData", L"D:\\Data \xe9");
  EXPECT_EQ(program_data_dir(), fs::path(L"D:\\Data \xe9"));
  ::SetEnvironmentVariableW(L"ProgramData", L"");
  const auto known = program_data_dir();
  EXPECT_TRUE(known.is_absolute()) << known;
  ::SetEnvironmentVariableW(L"ProgramData", had ? saved : nullptr);
  EXPECT_TRUE(program_files_dir().is_absolute());
}

TEST(AccountsTest, ElevationAndLookup) {
  // Holds only when the tests run elevated.
  EXPECT_TRUE(token_elevated());
  wchar_t user[256];
  DWORD size = 256;
  ASSERT_TRUE(::GetUserNameW(user, &size));
  // Length -1 counts the terminating null too: "Bob" gives 4, so the string gets 3 characters and
  // the second call writes its null over the string's own terminator.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, user, -1, nullptr, 0, nullptr, nullptr);
  std::string name(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, user, -1, name.data(), n, nullptr, nullptr);
  auto domain = lookup_account_domain(name);
  ASSERT_TRUE(domain) << domain.error().message();
  EXPECT_FALSE(domain->empty());
  auto nobody = lookup_account_domain("ql-no-such-account-" + unique(""));
  ASSERT_FALSE(nobody);
  // Error 1332 is ERROR_NONE_MAPPED, no account of that name.
  EXPECT_THAT(nobody.error().message(), HasSubstr("(os error 1332)"));
}

TEST(LsaTest, ThePolicyOpens) {
  auto policy = open_lsa_policy(kPolicyCreateSecret | kPolicyGetPrivateInformation);
  ASSERT_TRUE(policy) << policy.error().message();
  // Only the rights asked for are compared; no private data is stored or read.
  EXPECT_EQ(policy->access(), kPolicyCreateSecret | kPolicyGetPrivateInformation);
}

TEST(ConsoleTest, StandardInputThatIsNoConsoleHasNoMode) {
  // ctest gives the test no console input.
  auto mode = console_input_mode();
  ASSERT_FALSE(mode);
  // Error 6 is ERROR_INVALID_HANDLE.
  EXPECT_THAT(mode.error().message(), HasSubstr("(os error 6)"));
}

TEST(ConsoleTest, OneCtrlCHandlerAtATime) {
  auto first = install_ctrl_c_handler([] {});
  ASSERT_TRUE(first) << first.error().message();
  // Refused because the first result is still held; resetting it below frees the place for the
  // next handler.
  EXPECT_FALSE(install_ctrl_c_handler([] {}));
  first->reset();
  EXPECT_TRUE(install_ctrl_c_handler([] {}));
}

}  // namespace
}  // namespace ql_winapi
