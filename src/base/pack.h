// Gzip-compressed (default level) ustar archives of folder trees.
//
// Entries come in the order of the top-level trees given, each tree in
// lexical order, named relative to the root folder (folders with a final
// "/"), with owner and group 0 and no owner or group names; mode and time
// come from the file. Only folders and regular files are packed; what else
// is left out the caller's judge decides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace pg {

enum class PackVerdict { kPack, kSkip, kSkipTree };
// Asked of every entry by its name relative to the root, first before it is
// looked at (isFolder false: kSkip leaves out what is known by its name
// alone), then with what it is.
using PackJudge = std::function<PackVerdict(std::string_view name, bool isFolder)>;

// Told the size of each file once it is packed.
using PackedBytes = std::function<void(uint64_t size)>;

// Writes the archive of root's trees `tops` to target (created or
// truncated, mode 0600). `stop`, when given, is asked first.
[[nodiscard]] Status packTrees(const std::string& root, const std::vector<std::string>& tops,
                               const std::string& target, const PackJudge& judge,
                               const StopCheck& stop = {}, const PackedBytes& packed = {});

}  // namespace pg
