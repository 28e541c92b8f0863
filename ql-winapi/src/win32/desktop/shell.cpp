// The shell's view of installed programs: known folders, shortcuts, the App Paths key, version
// resources and the packaged-apps folder.
#include "ql_winapi/shell.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>

#include "win32/desktop/common.h"

namespace ql_winapi {

using namespace win;

namespace {

// A path whose attributes can't be read, whether missing or out of reach, answers false for a file
// and for a directory alike. Otherwise the directory bit has to match what was asked, so an
// existing folder is not a file here.
bool exists_as(std::string_view path, bool directory) {
  const DWORD a = ::GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
}

// The shell allocates the name, so it is copied to UTF-8 before being freed. A failed call or a
// null name gives nullopt, which lets packaged_app_items keep an item that has only one of its two
// names.
std::optional<std::string> shell_item_name(IShellItem* item, SIGDN kind) {
  wchar_t* name = nullptr;
  if (FAILED(item->GetDisplayName(kind, &name)) || !name) return std::nullopt;
  std::string out = utf8(name);
  ::CoTaskMemFree(name);
  return out;
}

}  // namespace

std::optional<std::string> known_folder_path(KnownFolder folder) {
  wchar_t* path = nullptr;
  // Any value other than Programs selects the all-users Programs folder.
  const auto& id = folder == KnownFolder::Programs ? FOLDERID_Programs : FOLDERID_CommonPrograms;
  std::optional<std::string> out;
  // The buffer is freed after this line whether or not the call succeeded; CoTaskMemFree accepts
  // null, so a failure needs no branch of its own.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = utf8(path);
  ::CoTaskMemFree(path);
  return out;
}

std::optional<std::vector<FolderEntry>> list_folder(std::string_view path) {
  std::wstring pattern = wide(path);
  // "C:\Apps" gains a separator and is searched as "C:\Apps\*", while "C:\Apps\" is not given a
  // second one. An empty path gets none, so its pattern is just "*", which means the current
  // directory.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  // Kept without the star, because links found below are opened by folder plus name.
  const std::wstring folder = pattern;
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  // FindExInfoBasic leaves out the short 8.3 names, which nothing here reads.
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    // An empty folder lists nothing; a missing one cannot be listed.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<FolderEntry>{};
    return std::nullopt;
  }
  std::vector<FolderEntry> out;
  do {
    const std::wstring name = found.cFileName;
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on to the
    // next entry.
    if (name == L"." || name == L"..") continue;
    DWORD attributes = found.dwFileAttributes;
    // A link counts as what it leads to.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // No access rights are needed to read attributes. FILE_FLAG_BACKUP_SEMANTICS is what allows
      // a directory to be opened, and leaving out FILE_FLAG_OPEN_REPARSE_POINT makes the open
      // follow the link to its target.
      HANDLE target = ::CreateFileW((folder + name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      BY_HANDLE_FILE_INFORMATION info{};
      // When the target can't be opened or queried, the link's own attributes stand, so a dangling
      // link is still listed.
      if (target != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(target, &info)) attributes = info.dwFileAttributes;
      if (target != INVALID_HANDLE_VALUE) ::CloseHandle(target);
    }
    out.push_back(FolderEntry{utf8(name), (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return out;
}

std::expected<ShortcutFacts, WinError> read_shortcut(std::string_view lnk_path) {
  // Declared before the interface pointers so that it is destroyed after them; they must be
  // released while COM is still initialized.
  ComScope com;
  Com<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void());
  if (FAILED(hr)) return std::unexpected(win_error(hr));
  Com<IPersistFile> file;
  // Both interfaces belong to one object: loading through IPersistFile fills in what the
  // IShellLinkW getters return.
  if (hr = link->QueryInterface(IID_IPersistFile, file.put_void()); FAILED(hr)) return std::unexpected(win_error(hr));
  if (hr = file->Load(wide(lnk_path).c_str(), STGM_READ); FAILED(hr)) return std::unexpected(win_error(hr));
  ShortcutFacts facts;
  // One buffer serves all three getters. It is emptied before each reuse so that a getter that
  // succeeds without writing yields an empty string and not the previous field's text. A getter
  // that fails leaves its field as constructed.
  wchar_t text[INFOTIPSIZE] = {};
  // SLGP_RAWPATH returns the path as stored, so it may still hold variables such as
  // %ProgramFiles%; expand_environment can resolve them.
  if (SUCCEEDED(link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) facts.path = utf8(text);
  text[0] = L'\0';
  if (SUCCEEDED(link->GetArguments(text, INFOTIPSIZE))) facts.arguments = utf8(text);
  text[0] = L'\0';
  if (SUCCEEDED(link->GetWorkingDirectory(text, MAX_PATH))) facts.working_dir = utf8(text);
  return facts;
}

// Returns nullopt only when the key can't be opened. A subkey whose default value can't be read is
// still listed, with no value.
std::optional<std::vector<AppPathsEntry>> app_paths_entries(AppPathsView view) {
  HKEY root = view == AppPathsView::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  REGSAM access = KEY_READ;
  // These flags pick the 64-bit or 32-bit registry view whatever the bitness of this process. The
  // current user's key is opened without either.
  if (view == AppPathsView::Machine64) access |= KEY_WOW64_64KEY;
  if (view == AppPathsView::Machine32) access |= KEY_WOW64_32KEY;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths", 0, access, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<AppPathsEntry> out;
  for (DWORD i = 0;; ++i) {
    // A key name has at most 255 characters, which leaves one for the null.
    wchar_t name[256];
    // Both input and output: capacity going in, length without the null coming out. It has to be
    // reset for each subkey, or a short name would shrink the room for the next.
    DWORD size = 256;
    const LSTATUS status = ::RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;  // longer than a key name may be
    if (status != ERROR_SUCCESS) break;
    AppPathsEntry entry{utf8(name, size), std::nullopt};
    // The default value; asked for as a string, an expandable one comes expanded.
    std::wstring value(260, L'\0');
    // The value can grow between two calls, so a retry may again be too small; four tries bound
    // the loop.
    for (int tries = 0; tries < 4; ++tries) {
      DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
      // The subkey's name goes in as the subkey argument, and the null value name selects its
      // default value, so no second key has to be opened.
      const LSTATUS got = ::RegGetValueW(key, name, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
      if (got == ERROR_SUCCESS) {
        // The buffer is usually longer than the text; c_str() makes the copy stop at the null.
        entry.value = utf8(value.c_str());
        break;
      }
      if (got != ERROR_MORE_DATA) break;
      // The needed size comes back in bytes: 600 bytes give 300 characters, plus one spare, so
      // 301.
      value.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    }
    out.push_back(std::move(entry));
  }
  ::RegCloseKey(key);
  return out;
}

std::optional<std::string> file_description(std::string_view path) {
  const std::wstring file = wide(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  // VerQueryValueW returns pointers into this block, so it must outlive translations and text.
  std::vector<std::uint8_t> data(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
  struct Translation {
    WORD language, code_page;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  // The translation block is an array of language and code page pairs. Only the first is used, so
  // it must hold at least one.
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) ||
      length < sizeof(Translation))
    return std::nullopt;
  wchar_t key[64];
  // Language 0x0409 with code page 0x04b0 gives "\StringFileInfo\040904b0\FileDescription": 40
  // characters, well within the 64.
  std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\FileDescription", translations[0].language,
                translations[0].code_page);
  wchar_t* text = nullptr;
  if (!::VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&text), &length) || !text || length == 0)
    return std::nullopt;
  // The length counts the terminating null when there is one.
  std::size_t n = length;
  while (n > 0 && text[n - 1] == L'\0') --n;
  return utf8(text, n);
}

std::optional<std::vector<PackagedAppItem>> packaged_app_items() {
  ComScope com;
  Com<IShellItem> folder;
  if (FAILED(::SHGetKnownFolderItem(FOLDERID_AppsFolder, KF_FLAG_DEFAULT, nullptr, IID_IShellItem, folder.put_void())))
    return std::nullopt;
  Com<IEnumShellItems> items;
  if (FAILED(folder->BindToHandler(nullptr, BHID_EnumItems, IID_IEnumShellItems, items.put_void())) || !items)
    return std::nullopt;
  std::vector<PackagedAppItem> out;
  for (;;) {
    Com<IShellItem> item;
    ULONG got = 0;
    // Next returns S_FALSE once the items run out; any result other than S_OK with one item ends
    // the list.
    if (items->Next(1, item.put(), &got) != S_OK || got != 1) break;
    // In this folder the parent-relative parsing name is the application's user model ID. Either
    // name may be missing without dropping the item.
    out.push_back(PackagedAppItem{shell_item_name(item.get(), SIGDN_NORMALDISPLAY),
                                  shell_item_name(item.get(), SIGDN_PARENTRELATIVEPARSING)});
  }
  return out;
}

std::string expand_environment(std::string_view text) {
  const std::wstring in = wide(text);
  // A first guess that suffices when expansion doesn't lengthen the text.
  std::wstring out(in.size() + 1, L'\0');
  for (;;) {
    // The result counts the null. "%TEMP%" starts with room for 7; if 30 are needed, n is 30, the
    // buffer grows to 30 and the call is repeated. A variable that isn't defined stays as written.
    const DWORD n = ::ExpandEnvironmentStringsW(in.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (n == 0) return std::string(text);
    if (n <= out.size()) return utf8(out.c_str());
    out.assign(n, L'\0');
  }
}

bool file_exists(std::string_view path) { return exists_as(path, false); }
bool directory_exists(std::string_view path) { return exists_as(path, true); }

}  // namespace ql_winapi
