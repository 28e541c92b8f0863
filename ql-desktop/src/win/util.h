#pragma once
// Small text and path rules the worker's operations share.
#include <string>
#include <string_view>

namespace ql_desktop {

// The full Unicode lower-case mapping of a text, a capital sigma at the end of a word
// becoming the final small sigma. Bytes that are not UTF-8 come back as U+FFFD.
std::string lower_text(std::string_view text);

// Equal with ASCII letters compared without case; every other byte must match.
bool ascii_iequals(std::string_view a, std::string_view b);

// Parts of a Windows path: the last component, its extension (after the last dot, none for
// a name that only begins with one) and the name without it.
std::string_view windows_file_name(std::string_view path);
std::string_view windows_extension(std::string_view file_name);
std::string_view windows_stem(std::string_view file_name);

// A drive letter or a network share followed by a root: "C:\x", "\\server\share\x".
bool is_absolute_windows_path(std::string_view path);

// The longest start of a text that fits `units` UTF-16 code units, cut between characters.
std::string cut_to_utf16_units(std::string_view text, std::size_t units);

// Writes one line (a line feed added) to standard error under its lock, so lines never mix.
void write_error_line(std::string_view line);

}  // namespace ql_desktop
