// The seam to the operating system.
//
// Everything that differs between Linux and macOS sits behind these few
// functions: where user data lives, the running executable, process identity
// and groups, starting a detached child, and volume statistics. The Linux
// versions are in proc-linux.cpp; a macOS file provides the same functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"

namespace pg::platform {

inline constexpr const char* kPlatformWord = "linux";
// Opens an address in the user's browser when CORVANE_PLAYGROUND_BROWSER is unset.
inline constexpr const char* kDefaultOpener = "xdg-open";

// The folder that holds the home folder's default location.
std::string dataHome(const std::string& userHome);
// The running executable, absolute, with symbolic links resolved.
Result<std::string> executablePath();

// What the kernel says about a process number. `started` is a text that stays
// the same for the life of the process and differs for a later process with
// the same number ("<seconds>.<microseconds>" of its start, unpadded). `exe`
// is empty when it cannot be read; a program that was replaced or removed
// since the start reads differently from its old path.
struct ProcessFacts {
  bool exists = false;
  bool zombie = false;
  std::string started;
  std::string exe;
};
ProcessFacts processFacts(int pid);

// The numbers of the processes in a process group, in the system's listing
// order (zombies included).
Result<std::vector<int>> groupMembers(int pgid);

int selfPid();

// Starts program with exactly `env`, in folder `dir`, in a new session of its
// own (so it leads its own process group), standard input from the null
// device, standard output and error to `outFd`. No other descriptor of this
// process reaches the child. Returns the child's number; the child must be
// reaped with waitExit.
Result<int> startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& dir, int outFd);
// Blocks until the child ends and reaps it.
void waitExit(int pid);

enum class Signal { kTerminate, kKill };
// Sends a signal to the process alone; a process that already ended is no error.
void sendSignal(int pid, Signal sig);

// Runs argv (argv[0] looked up in PATH when it has no slash) and waits for it.
// env: exactly these entries, or the supervisor's own environment when absent.
// Standard input and error are the null device; standard output is returned
// when `capture` is set and discarded otherwise. A start failure, a non-zero
// exit or a signal is an error.
Result<std::string> runProgram(const std::vector<std::string>& argv,
                               const std::optional<std::vector<std::string>>& env, bool capture);

// Bytes available to an unprivileged user on the volume holding path.
Result<uint64_t> freeSpace(const std::string& path);

}  // namespace pg::platform
