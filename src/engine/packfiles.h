// files.tar.gz of backups and exports: site/ and private/ of a playground.
//
// Entries come in the order site, then private (see base/pack.h for the
// archive's form). Caches, temporary files and sign-in tickets are left out,
// but their folders are packed with their own index.html and .htaccess, so a
// restored site has the folders it expects. An export also leaves out the
// logs, private/feedback and site/configuration.php.
#pragma once

#include <string>

#include "base/core/error.h"
#include "engine/model.h"

namespace pg {

class ByteMeter;

// Writes the archive to target (created or truncated, mode 0600). A meter,
// when given, counts the bytes of the files packed.
[[nodiscard]] Status packFiles(const Playground& p, const std::string& target, bool forExport,
                               ByteMeter* meter = nullptr);

}  // namespace pg
