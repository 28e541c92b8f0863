#pragma once
// Machine-wide state that install and uninstall change besides the service: the data
// directory's access rule, the automatic logon of the desktop user (Winlogon values and the
// password as an LSA secret), and secrets read from the console without echo.
#include <optional>
#include <string>
#include <string_view>
#include <filesystem>

#include "ql_core/error.h"

namespace quenlore_agent {

// A text that is wiped from memory when it goes (a password, a token).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  std::string& buffer() { return text_; }
  void wipe();

 private:
  std::string text_;
};

// Reads one line from standard input. On a console the prompt goes to standard error and echo
// is off while the user types (and back on after, Ctrl-C included); from a pipe or a file no
// prompt is written. Carriage returns and line feeds at the end are dropped; end of input
// gives the empty text.
ql_core::Result<SecretText> read_secret_line(std::string_view prompt);

// Checks the account's password with an interactive logon: "logging {domain}\{user} on
// failed: {os error}".
ql_core::Status verify_logon(std::string_view user, std::string_view domain, std::string_view password);

// Stores the password as the "DefaultPassword" LSA secret; without one, deletes that secret.
ql_core::Status store_autologon_password(std::optional<std::string_view> password);

// Removes the plain-text DefaultPassword value of the Winlogon key; the system's answer.
ql_core::Status delete_winlogon_value();
// Creates or replaces a REG_SZ value of the Winlogon key: "registry {name}: {os error}".
ql_core::Status set_winlogon_value(std::string_view name, std::string_view text);

// The data directory's access rule: SYSTEM and Administrators only, inheritance cut.
inline constexpr std::string_view kDataDirSddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
ql_core::Status restrict_data_dir(const std::filesystem::path& dir);

// SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kWinlogonKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

}  // namespace quenlore_agent
