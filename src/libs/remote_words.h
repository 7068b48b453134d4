// SPDX-License-Identifier: MIT
// The words a remote launch or copy is made of: host names checked, words
// quoted for a remote POSIX shell or escaped for an SFTP server's globbing,
// and the remote and copy commands' texts split. Internal: not installed.
#ifndef SYSSPAWN_REMOTE_WORDS_H
#define SYSSPAWN_REMOTE_WORDS_H

#include <string>
#include <string_view>
#include <vector>

namespace sysspawn_detail {

class Reporter;

// A name the remote shell can never read as an option or as two words.
bool host_is_acceptable(const char* host);
// 0, or -1 after the message (EINVAL) naming what is wrong with `host`:
// also a bracket anywhere but around the whole address ([ADDR] or USER@[ADDR]).
int check_host(Reporter& r, const char* host);
// `host` as a remote shell takes it: an address in brackets unbracketed (ssh never takes them).
std::string shell_host(std::string_view host);
// `host` as a copy command's HOST:PATH needs it: an address holding ':' in brackets.
std::string copy_host(std::string_view host);

// `word` in single quotes, each quote inside as '\'': one word to any POSIX shell.
std::string shell_quote(std::string_view word);
void append_quoted(std::string& to, std::string_view word);
// `word` with every byte but '/' after a backslash: one word to a POSIX shell that legacy scp's
// check of the received name also matches. A newline cannot be escaped so: the caller refuses it.
std::string backslash_escape(std::string_view word);
// `path` with the characters an SFTP server's glob reads (* ? [ \ and a leading ~) backslash-escaped.
std::string sftp_escape(std::string_view path);
// A name a POSIX shell can unset or export: [A-Za-z_][A-Za-z0-9_]*.
bool is_shell_name(std::string_view name);
// A relative local name that a copy command would read as host:path or an option, as ./NAME.
std::string local_copy_name(const char* path);

// `text` (the remote shell or copy command) split by the library's rules into
// `words`; `what` names it in the message. 0, or -1 after the message (EINVAL).
int split_command_words(Reporter& r, const char* what, const char* text, std::vector<std::string>& words);
// The last part of a path: the program's name.
std::string_view base_name(std::string_view word);

}  // namespace sysspawn_detail

#endif
