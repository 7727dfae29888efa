#pragma once
// Whether a file a command is about to write is one it reads (or writes) under another name, so
// that `connect --record R --save R` and `play R --save ./R` are refused before a bitmap lands on
// the recording.

#include <filesystem>

namespace tavrik {

// Whether `one` and `other` name the same file, however spelled: through "." and "..", a relative
// or absolute path, symbolic links or a hard link. Where both are there, by device and inode;
// otherwise by their paths made absolute with every link along them followed (a link's own file
// too, where a write would land, even when that file is not there yet).
bool same_file(const std::filesystem::path& one, const std::filesystem::path& other);

}  // namespace tavrik
