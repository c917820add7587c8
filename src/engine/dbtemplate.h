// Template data folders of the database server.
//
// Initialising a data folder with the server's bootstrap mode costs about a
// second (sometimes two), most of it the server loading its system tables.
// Every playground's fresh data folder holds the same system tables; only
// the accounts differ. So the system tables are bootstrapped once per
// server build into the cache folder (cacheDir: the desktop's cache folder
// for the user's own data folder, <home>/cache for a home of its own):
//
//   <cache>/db-template-<version>/
//     run/lock        the template's lock (the playground lock, action
//                     "template"): held while the template is built or copied
//     data/           the data folder, as the bootstrap left it
//     template.json   { "format": 1, "key": "<sha-256>", "files": [
//                       { "path": "ibdata1", "mode": 432, "size": 12582912,
//                         "sha256": "<digest>" }, { "path": "mysql",
//                         "mode": 448, "folder": true }, ... ] }
//     builds.log      one line per build: time, server version, playground
//     new/            a build under way (a playground-like folder of its own)
//
// `key` is a digest of what makes a data folder: the server's version and
// program file, the bootstrap scripts, and the server's arguments with the
// folder's own paths taken out. A template of another key is rebuilt. Each
// file's digest is over its 64 KiB chunks, an all-zero chunk counted as one
// marker byte, so that the mostly empty InnoDB files cost no hashing; the
// copy skips those chunks too and leaves holes. A file whose digest,
// size or presence differs from template.json while it is copied makes the
// template damaged: the copy is thrown away and the template rebuilt, never
// used.
//
// The copy then gets the playground's accounts at the first start of its
// server: the account statements go into the data folder's
// playground-init.sql (mode 0600), which startDatabase hands to the server
// (--init-file) and removes as soon as the server answers. The statements
// are the very ones the bootstrap would have run, so the accounts, their
// rights and the files are the same. The file lies in the data folder, not
// in run/, because it belongs to that folder: a stop between the copy and
// the first start (withDatabase stops first) empties run/, and a data folder
// put back after a failed restore must not get another folder's statements.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

// The cache folder of the home: $XDG_CACHE_HOME/corvane-playground (or
// ~/.cache/corvane-playground) for the user's default data folder,
// <home>/cache for any other home. Deleting it loses nothing: the next
// creation builds the template again.
std::string cacheDir(const Env& env);
// The template folder for the runtime's server.
std::string templateDir(const Env& env);
// The pending account statements of a copied data folder.
std::string initStatementsPath(const Playground& p);

// What the template asks of the database server: its arguments for a data
// folder (of a playground's record as it is before any ports are chosen),
// and the bootstrap of an empty data folder without accounts, running the
// given statements after the system tables.
struct DataServer {
  std::function<std::vector<std::string>(const Playground&)> args;
  std::function<Status(const Playground&, std::string_view after)> bootstrap;
};

// Fills the playground's empty (or missing) data folder from the template,
// building or rebuilding the template first when it is missing, of another
// key or damaged, and writes `accounts` to initStatementsPath. Fails without
// leaving a data folder behind; the caller then bootstraps the classic way.
[[nodiscard]] Status dataFromTemplate(const Playground& p, const Config& c,
                                      std::string_view accounts, const DataServer& server);

}  // namespace pg
