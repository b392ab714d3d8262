// What the tests' servers written in Python (tests/support/*.py: SMTP, HTTP/TLS/DNS,
// webhook receivers) share: the system's python3 (Debian's aiosmtpd and the like are its
// modules), the script's path, quoting for the shell, and the start itself.
//
// A server is run in a folder of its own as `python3 -I <script> <args> 2><folder>/<log>`,
// with its standard input a pipe only the caller holds: it writes its port into
// <folder>/ready once it serves, and ends when the pipe closes.
//
// Thread safety: any thread; the pipe belongs to the caller.
#ifndef TESTS_SUPPORT_SCRIPT_SERVER_H_
#define TESTS_SUPPORT_SCRIPT_SERVER_H_

#include <cstdio>
#include <filesystem>
#include <string>

namespace wctest {

inline constexpr const char* kTestPython = "/usr/bin/python3";

// tests/support/<file> of the sources (WC_SOURCE_DIR, else beside this header).
std::filesystem::path SupportScript(const std::string& file);

// `s` as one word of a POSIX shell command.
std::string ShellQuote(const std::string& s);

// The whole file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);

// Why `script` cannot run here (python3 or the script missing), or empty.
std::string ScriptUnavailable(const std::string& script);

// Starts `script` with `args` (already quoted) in `folder`, its standard error into
// <folder>/<log>, and waits up to 20 s for <folder>/ready. The pipe is close-on-exec, so a
// program the test starts later (wchost) cannot keep the server alive. On success *pipe
// and *port are set; otherwise *error says why, with the server's log, and *pipe is the
// started process (or nullptr), which the caller still closes.
bool StartScriptServer(const std::string& script, const std::string& args,
                       const std::string& folder, const std::string& log, const std::string& what,
                       std::FILE** pipe, int* port, std::string* error);

}  // namespace wctest

#endif  // TESTS_SUPPORT_SCRIPT_SERVER_H_
