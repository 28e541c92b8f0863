/*
 * Reads a password from standard input, checks it with a logon, and writes the autologon settings
 * to the LSA secret store and the Winlogon registry key; it also restricts access to a data
 * directory. The password travels in a SecretText, which zeroes its buffer when wiped or moved
 * from, and reaches the system calls as a view. The steps do not call one another, so their order
 * is up to the caller, and each reports failure through its result.
 */
#include "quenlore_agent/windows/autologon.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "ql_core/file.h"
#include "ql_core/log.h"
#include "ql_winapi/console.h"
#include "ql_winapi/lsa.h"
#include "ql_winapi/registry.h"
#include "ql_winapi/security.h"
#include "ql_winapi/sessions.h"
#include "windows/program_files.h"

namespace quenlore_agent {

// A short string is moved by copying its characters, which stay behind in the source, hence the
// wipe.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // Must come before the assignment, which may free the old buffer with the secret still in it.
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() {
  // The whole capacity: a shorter text may have left bytes of a longer one behind it.
  text_.resize(text_.capacity());
  if (!text_.empty()) windows_steps::wipe_bytes(text_.data(), text_.size());
  text_.clear();
}

namespace {

ql_core::Error io_error(int code) {
  return ql_core::Error(fmt::format("{} (os error {})", std::generic_category().message(code), code));
}

// One line of standard input, read a byte at a time so nothing after it is taken.
ql_core::Status read_line(SecretText& line) {
  std::string& buffer = line.buffer();
  buffer.reserve(256);
  while (true) {
    char c = 0;
    auto n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    // End of input is no error: a last line without a newline counts, and empty input gives an
    // empty text.
    if (n == 0) return {};
    if (buffer.size() == buffer.capacity()) {
      // Grow by hand so no copy of the secret is left behind in a freed buffer.
      std::string bigger;
      bigger.reserve(buffer.capacity() * 2);
      bigger = buffer;
      // The old buffer is zeroed while line still owns it; after the swap, bigger frees only
      // zeros. With a capacity of 256, the 257th byte triggers this and the new buffer holds at
      // least 512.
      line.wipe();
      buffer.swap(bigger);
    }
    buffer.push_back(c);
    if (c == '\n') return {};
  }
}

}  // namespace

ql_core::Result<SecretText> read_secret_line(std::string_view prompt) {
  const auto mode = ql_winapi::console_input_mode();
  // Without a console mode, as when input is piped, there is no prompt and no echo to switch.
  if (mode) {
    // Echo goes off before the prompt shows, so that nothing typed at the prompt is echoed.
    ql_winapi::restore_input_mode_on_ctrl_c(*mode);
    (void)ql_winapi::set_console_input_mode(*mode & ~ql_winapi::kEnableEchoInput);
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    if (std::fflush(stderr) != 0) {
      // Saved first, since the calls that restore the console may change errno.
      const int error = errno;
      (void)ql_winapi::set_console_input_mode(*mode);
      ql_winapi::restore_input_mode_on_ctrl_c(std::nullopt);
      return std::unexpected(io_error(error));
    }
  }
  SecretText line;
  auto read = read_line(line);
  if (mode) {
    (void)ql_winapi::set_console_input_mode(*mode);
    ql_winapi::restore_input_mode_on_ctrl_c(std::nullopt);
    // The user's Enter was not echoed, so the cursor is still on the prompt's line.
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  // Checked only now, so that a failed read also leaves the console restored.
  if (!read) return std::unexpected(read.error());
  auto& text = line.buffer();
  // Strips line endings only, so "pw\r\n" becomes "pw" while trailing spaces remain part of the
  // password.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.back() = '\0';
    text.pop_back();
  }
  return line;
}

ql_core::Status verify_logon(std::string_view user, std::string_view domain, std::string_view password) {
  auto ok = ql_winapi::logon_user(user, domain, password);
  if (!ok) return ql_core::failf("logging {}\\{} on failed: {}", domain, user, ok.error().message());
  return {};
}

ql_core::Status store_autologon_password(std::optional<std::string_view> password) {
  auto policy = ql_winapi::open_lsa_policy(ql_winapi::kPolicyCreateSecret);
  if (!policy) return ql_core::failf("LSA policy: {}", policy.error().message());
  // An absent password is passed on as such, distinct from an empty one.
  auto stored = ql_winapi::store_private_data(*policy, "DefaultPassword", password);
  if (!stored) return ql_core::failf("LSA secret: {}", stored.error().message());
  return {};
}

ql_core::Status delete_winlogon_value() {
  // This is the registry value, separate from the LSA secret of the same name.
  return ql_winapi::delete_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, "DefaultPassword");
}

ql_core::Status set_winlogon_value(std::string_view name, std::string_view text) {
  auto set = ql_winapi::set_string_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, name, text);
  // The message names the value but leaves out its text.
  if (!set) return ql_core::failf("registry {}: {}", name, set.error().message());
  return {};
}

ql_core::Status restrict_data_dir(const std::filesystem::path& dir) {
  // Built before the directory is touched, so a descriptor that fails to parse changes nothing.
  auto descriptor = ql_winapi::security_descriptor_from_sddl(kDataDirSddl);
  if (!descriptor) return ql_core::failf("security descriptor: {}", descriptor.error().message());
  auto set = ql_winapi::protect_file_dacl(dir, *descriptor);
  if (!set) return ql_core::failf("access control of {}: {}", ql_core::log_path(dir), set.error().message());
  return {};
}

}  // namespace quenlore_agent
